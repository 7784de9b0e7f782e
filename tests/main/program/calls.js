// Shared by the test pages: calls through the host's shim and reports.
window.testCalls = {
  async run(list) {
    const results = {};
    for (const [name, cmd, args] of list) {
      try {
        results[name] = { ok: await window.__QUORLANE__.core.invoke(cmd, args) };
      } catch (e) {
        results[name] = { err: e };
      }
    }
    return results;
  },
  report(name, results) {
    return fetch('/report/' + name, { method: 'POST', body: JSON.stringify(results) });
  },
  waitFor(check, ms) {
    return new Promise((resolve) => {
      const start = Date.now();
      (function poll() {
        if (check() || Date.now() - start > ms) resolve(check());
        else setTimeout(poll, 10);
      })();
    });
  },
};
