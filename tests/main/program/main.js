// The main window's page on the remote origin.
window.addEventListener('load', async () => {
  const t = window.testCalls;
  const results = await t.run([
    ['icon', 'providers_extract_icon', { kind: 'exe', path: 'C:\\Games\\a.exe' }],
    ['icon_missing', 'providers_extract_icon', { kind: 'exe' }],
    ['icon_type', 'providers_extract_icon', { kind: 5, path: 'x' }],
    ['pong', 'watchdog_pong', undefined],
    ['assets_status', 'mobile_assets_status', {}],
    ['mobile_status', 'mobile_runtime_status', {}],
    ['unknown', 'no_such_command', {}],
    ['window_title', 'plugin:window|title', {}],
    ['set_size', 'plugin:window|set_size', {}],
  ]);
  let got = null;
  const unlisten = await window.__QUORLANE__.event.listen('test://echo', (e) => { got = e.payload; });
  await window.__QUORLANE__.event.emit('test://echo', { z: 1, a: [2, 'x'] });
  await t.waitFor(() => got !== null, 5000);
  await unlisten();
  results.event = got;
  results.href = location.href;
  await t.report('main', results);
  // On to a page of the maker's namespace on the hosting platform.
  location.href = 'https://app.quorlane.pagesite.test/second.html';
});
