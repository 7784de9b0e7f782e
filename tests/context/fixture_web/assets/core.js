export function invoke(cmd, args) {
  return window.__QUORLANE_IPC__.invoke(cmd, args);
}
