// The loader page: shows that the web application is on its way, sends the
// web view there 400 ms after the page is first drawn, and offers "Retry"
// when the web view refuses that navigation at once.

const LOADING = {
  heading: 'Loading Quorlane\u2026',
  text: 'Connecting you to your account.',
};
const FAILED = {
  heading: "Couldn't reach Quorlane",
  text: "We couldn't connect right now. Check your internet connection and try again.",
};
export const FORWARD_DELAY_MS = 400;

function element(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Runs `then` once the page has been drawn (a hidden page is never drawn,
// so there it runs after the load).
function afterFirstPaint(then) {
  if (document.visibilityState === 'hidden') {
    setTimeout(then, 0);
    return;
  }
  requestAnimationFrame(() => requestAnimationFrame(then));
}

// `navigate(url)` leaves the page (location.replace in the program); it
// throws when the web view refuses the navigation.
export function startLoader(root, { origin, navigate, whenDrawn = afterFirstPaint }) {
  const container = element('div', 'loader');
  const block = element('div', 'loader-block');
  const label = element('div', 'loader-label', 'Quorlane');
  const heading = element('h1', 'loader-heading');
  const text = element('p', 'loader-text');
  const retry = element('button', 'loader-retry', 'Retry');
  retry.type = 'button';
  block.append(label, heading, text);
  container.append(block);
  root.replaceChildren(container);

  const target = `${origin}/`;
  const show = (state, failed) => {
    heading.textContent = state.heading;
    text.textContent = state.text;
    if (failed) block.append(retry);
    else retry.remove();
  };
  const go = () => {
    try {
      navigate(target);
    } catch {
      show(FAILED, true);
    }
  };
  retry.addEventListener('click', () => {
    show(LOADING, false);
    navigate(target);
  });

  show(LOADING, false);
  whenDrawn(() => setTimeout(go, FORWARD_DELAY_MS));
  return { target };
}
