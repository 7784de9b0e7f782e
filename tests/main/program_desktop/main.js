// The main window's page for the desktop tests, on the test origin. What it
// does is named by /mode.txt, which the test writes beside it:
//   overlay  reports "ready", then every press of a mouse button on it
//            ("clicks": their count and the last one's place on the
//            screen), and shows an overlay notification every second while
//            /toast.txt says "on" (the first one's answer as "toast-on");
//   nobus    sends a desktop notification, reports its answer
//            ("notified") and quits the program;
//   windows  reports "ready" at every load ({loads}: how many pages of this
//            origin loaded so far), answers the watchdog, reports every
//            "ring://decline" it hears ("declined": {count, payload}), and
//            runs the steps of /step.txt, one line "N command {args}", each
//            once however often the page loads: the command's answer as
//            "step-N".
const text = (path) =>
  fetch(path, { cache: 'no-store' })
    .then((r) => (r.ok ? r.text() : ''))
    .then((t) => t.trim(), () => '');
const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
const invoke = (cmd, args) =>
  window.__QUORLANE__.core.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

window.addEventListener('load', async () => {
  const mode = await text('/mode.txt');
  if (mode === 'windows') {
    await windows();
    return;
  }
  if (mode === 'nobus') {
    await report('notified', await invoke('push_os_notification', { title: 'Hello', body: 'from the test' }));
    await invoke('quit_app', {});
    return;
  }
  let clicks = 0;
  document.addEventListener('mousedown', (e) => {
    clicks += 1;
    report('clicks', { count: clicks, x: e.screenX, y: e.screenY });
  });
  await report('ready', {});
  let sent = 0;
  for (;;) {
    if ((await text('/toast.txt')) === 'on') {
      const payload = { id: 'n' + sent, kind: 'test', title: 'A toast', body: 'over the page', createdAt: sent };
      const answer = await invoke('show_overlay_notification', { payload });
      sent += 1;
      if (sent === 1) await report('toast-on', answer);
    }
    await sleep(1000);
  }
});

async function windows() {
  const listen = window.__QUORLANE__.event.listen;
  await listen('watchdog://ping', () => invoke('watchdog_pong', {}));
  let declined = 0;
  await listen('ring://decline', (event) => {
    declined += 1;
    report('declined', { count: declined, payload: event.payload });
  });
  const loads = Number(localStorage.getItem('loads') || '0') + 1;
  localStorage.setItem('loads', String(loads));
  await report('ready', { loads });
  for (;;) {
    const line = await text('/step.txt');
    const match = /^(\d+) (\S+) (.*)$/.exec(line);
    const done = Number(localStorage.getItem('done') || '0');
    if (match && Number(match[1]) > done) {
      localStorage.setItem('done', match[1]);
      await report('step-' + match[1], await invoke(match[2], JSON.parse(match[3])));
    }
    await sleep(100);
  }
}
