// The main window's page for the desktop tests, on the test origin. What it
// does is named by /mode.txt, which the test writes beside it:
//   overlay  reports "ready", then every press of a mouse button on it
//            ("clicks": their count and the last one's place on the
//            screen), and shows an overlay notification every second while
//            /toast.txt says "on" (the first one's answer as "toast-on");
//   nobus    sends a desktop notification, reports its answer
//            ("notified") and quits the program.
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
