// The host's bridge as the pages use it: command calls and event
// listening through window.__QUORLANE__, which the program puts into every
// page it shows. Importing this module fails where there is no bridge.

const bridge = window.__QUORLANE__;
if (!bridge || !bridge.core || !bridge.event) {
  throw new Error('the host bridge is not available in this page');
}

export const invoke = (command, args) => bridge.core.invoke(command, args);
export const listen = (event, handler) => bridge.event.listen(event, handler);
