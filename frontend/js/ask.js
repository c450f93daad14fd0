// Questions put to the user in the page's own dialog, and the names that
// keep a new entry from taking over an old one.
import { $ } from './dom.js';

// "Walk", "Walk (2)", "Walk (3)": the first of these not yet taken.
export function unusedName(name, taken) {
  if (!taken.includes(name)) return name;
  let n = 2;
  while (taken.includes(`${name} (${n})`)) n += 1;
  return `${name} (${n})`;
}

// A question with its answers, as [value, label]; the empty value, like Esc, cancels.
export function ask(text, answers) {
  const dialog = $('ask');
  $('ask-text').textContent = text;
  $('ask-buttons').replaceChildren(...answers.map(([value, label], i) => {
    const b = document.createElement('button');
    b.value = value;
    b.textContent = label;
    if (i) b.className = 'quiet';
    return b;
  }));
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue || null), { once: true });
    dialog.showModal();
  });
}
