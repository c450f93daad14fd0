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

// A list row: a label button that acts, and small buttons beside it, each
// given as [text, title, action].
export function listItem(label, onClick, buttons = []) {
  const li = document.createElement('li');
  const main = document.createElement('button');
  main.className = 'label';
  main.textContent = label;
  main.title = label;
  main.addEventListener('click', onClick);
  li.append(main);
  for (const [text, title, fn] of buttons) {
    const b = document.createElement('button');
    b.textContent = text;
    b.title = title;
    b.setAttribute('aria-label', `${title}: ${label}`);
    b.addEventListener('click', (ev) => { ev.stopPropagation(); fn(); });
    li.append(b);
  }
  return li;
}

// Saves text as a file through the browser.
export function download(name, text, type = 'application/gpx+xml') {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type }));
  a.download = name;
  a.click();
  // The desktop window asks where to save first: the file must outlive the question.
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}
