// The main window's page for the kill loop: loads a store, says what it
// found, then saves it over and over with a large value until the program
// is killed.
window.addEventListener('load', async () => {
  const invoke = window.__QUORLANE__.core.invoke;
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  let rid;
  try {
    rid = await invoke('plugin:store|load', { path: 'kill-loop.json', options: { autoSave: false } });
  } catch (e) {
    await report('loaded', { err: e });
    return;
  }
  const [count] = await invoke('plugin:store|get', { rid, key: 'count' });
  await report('loaded', { count });
  const pad = 'p'.repeat(2 * 1024 * 1024);
  for (let n = (count || 0) + 1; ; ++n) {
    await invoke('plugin:store|set', { rid, key: 'count', value: n });
    await invoke('plugin:store|set', { rid, key: 'pad', value: pad + n });
    await invoke('plugin:store|save', { rid });
  }
});
