// The overlay page: one toast that "overlay://notify" fills and shows for
// 4.5 seconds. It only listens; it never moves, hides or closes its window.
// The host lets the window take input only where the toast is, and, where
// no compositing manager draws the desktop, show only that part; it asks
// overlayCard() where that is.

export const STARTUP_SHOW_MS = 2000;
export const NOTIFICATION_SHOW_MS = 4500;

const toast = document.getElementById('toast');
const kindLine = document.getElementById('kind');
const titleLine = document.getElementById('title');
const bodyLine = document.getElementById('body');
let pendingHide = null;

// The text of a payload member, or `fallback` when it is missing, null or empty.
const textOr = (value, fallback) => (value === undefined || value === null || value === '' ? fallback : String(value));

function showFor(ms) {
  toast.classList.add('shown');
  if (pendingHide !== null) clearTimeout(pendingHide);
  pendingHide = ms === undefined ? null : setTimeout(() => {
    pendingHide = null;
    toast.classList.remove('shown');
  }, ms);
}

function notify(payload) {
  const p = payload ?? {};
  kindLine.textContent = textOr(p.kind, 'notification').replaceAll('_', ' ');
  titleLine.textContent = textOr(p.title, 'Quorlane');
  bodyLine.textContent = textOr(p.body, '');
  showFor(NOTIFICATION_SHOW_MS);
}

async function start() {
  try {
    const { listen } = await import('./host.js');
    await listen('overlay://notify', (event) => notify(event.payload));
  } catch {
    showFor(undefined);  // no bridge: the placeholder stays
    return;
  }
  showFor(STARTUP_SHOW_MS);
}

// Where the toast is and whether any of it shows (it fades in and out), in
// CSS pixels of the page, as JSON text.
window.overlayCard = () => {
  const box = toast.getBoundingClientRect();
  const style = getComputedStyle(toast);
  return JSON.stringify({
    visible: toast.classList.contains('shown') || parseFloat(style.opacity) > 0,
    x: box.left,
    y: box.top,
    width: box.width,
    height: box.height,
    radius: parseFloat(style.borderTopLeftRadius) || 0,
  });
};

start();
