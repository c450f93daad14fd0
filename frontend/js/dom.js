// Small pieces the panels share when they write to the page.
export const $ = (id) => document.getElementById(id);

// Live regions speak on every write, so text is written only when it changes.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// The sign beside a step: its state is also in words, so it is hidden from
// screen readers and never carried by colour alone.
export function markOf(sign) {
  const mark = document.createElement('span');
  mark.className = 'mark';
  mark.setAttribute('aria-hidden', 'true');
  mark.textContent = sign;
  return mark;
}
