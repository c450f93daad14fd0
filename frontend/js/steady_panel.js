// The control just pressed in the panel stays where it was on the screen
// while something above it appears or goes (a route's progress, a suggested
// wait), so the next press lands on what the user aimed at, not on what
// moved under it.
const BROUGHT = 'wandrel-brought-into-view';

export function holdPlace(panel) {
  let held = null;
  let seenAt = 0;
  const look = () => { seenAt = held.getBoundingClientRect().top; };
  const hold = (el) => {
    held = el instanceof Element && panel.contains(el) ? el : null;
    if (held) look();
  };
  panel.addEventListener('pointerdown', (ev) => hold(ev.target.closest('button, input, select, summary, label, li') ?? ev.target), true);
  panel.addEventListener('focusin', (ev) => hold(ev.target));
  // Where the panel's own following last scrolled it: that scroll's event
  // can come a frame later, after another part has changed size, and must
  // not be taken for the user's.
  let followedTo = null;
  // Scrolling, the user's or the browser's at the end of the panel, moves it on purpose.
  panel.addEventListener('scroll', () => {
    if (panel.scrollTop === followedTo) return;
    followedTo = null;
    if (held) look();
  });
  // So does a part brought into view, before its scroll event comes.
  panel.addEventListener(BROUGHT, () => { if (held) look(); });

  const follow = () => {
    if (!held || !held.isConnected || !held.checkVisibility()) return;
    const shift = held.getBoundingClientRect().top - seenAt;
    // A control scrolled out of sight is let go.
    const sight = panel.getBoundingClientRect();
    if (shift && seenAt >= sight.top && seenAt < sight.bottom) {
      panel.scrollTop += shift;
      followedTo = panel.scrollTop;
    }
    look();
  };
  const sizes = new ResizeObserver(follow);
  for (const part of panel.children) sizes.observe(part);
}

// Scrolls the panel to show `parts` on purpose: the control held in place
// lets that scroll be.
export function bringIntoView(...parts) {
  for (const part of parts) part.scrollIntoView({ block: 'nearest' });
  parts[0]?.dispatchEvent(new Event(BROUGHT, { bubbles: true }));
}
