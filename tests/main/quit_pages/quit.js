// The main window's page for the quit loop: puts a call in flight on every
// lane of the host, reports what its store held and that it is ready, and
// (when mode.txt says so) asks for the end itself with quit_app.
//   on the event loop: quorlane_core_status, over and over;
//   off it, on a thread of its own: a mobile start whose device never
//     comes, and catalogue builds (detection_rescan_now);
//   in a task: an instant replay from an OBS that never answers;
//   on the pool for blocking work: screenshots, over and over;
//   the store: this start's number set with its autosave still pending.
window.addEventListener('load', async () => {
  const invoke = window.__QUORLANE__.core.invoke;
  const report = (name, value) => fetch('/report/' + name, { method: 'POST', body: JSON.stringify(value) });
  const forever = async (command, args) => {
    for (;;) {
      try {
        await invoke(command, args);
      } catch (e) {
        // Failures are answers too; the call goes out again.
      }
    }
  };
  let rid;
  let round;
  try {
    rid = await invoke('plugin:store|load', { path: 'quit-loop.json', options: { autoSave: 10000 } });
    [round] = await invoke('plugin:store|get', { rid, key: 'round' });
  } catch (e) {
    await report('ready', { err: String(e) });
    return;
  }
  invoke('mobile_runtime_start', { profile: { id: 'balanced', ramMb: 512, vcpu: 1, gpuMode: 'std' } }).catch(() => {});
  invoke('save_instant_replay', { seconds: 30 }).catch(() => {});
  forever('detection_rescan_now', {});
  forever('capture_screenshot', { kind: 'fullscreen' });
  forever('quorlane_core_status', {});
  const next = (round || 0) + 1;
  await invoke('plugin:store|set', { rid, key: 'round', value: next });
  const mode = await (await fetch('/mode.txt', { cache: 'no-store' })).text();
  await report('ready', { round: round === undefined ? null : round, next });
  if (mode.trim() === 'quit_app') {
    await report('quitting', {});
    invoke('quit_app', {}).catch(() => {});
  }
});
