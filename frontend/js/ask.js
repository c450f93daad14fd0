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

// A name typed in the page's own dialog, or null when it was cancelled. A
// blank name is not taken: the dialog stays and says `blank`.
export function askName(title, initial, blank) {
  const dialog = $('text-dialog');
  const input = $('text-input');
  const problem = $('text-problem');
  const say = (text) => { if (problem.textContent !== text) problem.textContent = text; };
  $('text-title').textContent = title;
  say('');
  input.removeAttribute('aria-invalid');
  input.value = initial;
  dialog.returnValue = '';
  const form = $('text-form');
  const check = (ev) => {
    if (ev.submitter?.value !== 'save' || input.value.trim()) return;
    ev.preventDefault();
    input.setAttribute('aria-invalid', 'true');
    say(blank);
    input.focus();
  };
  const typed = () => { input.removeAttribute('aria-invalid'); say(''); };
  form.addEventListener('submit', check);
  input.addEventListener('input', typed);
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      form.removeEventListener('submit', check);
      input.removeEventListener('input', typed);
      resolve(dialog.returnValue === 'save' ? input.value.trim() : null);
    }, { once: true });
    dialog.showModal();
    input.select();
  });
}
