// The main window's page on the remote origin: keeps something in each of
// the engine's stores, then quits the program.
window.addEventListener('load', async () => {
  localStorage.setItem('kept', 'local');
  sessionStorage.setItem('kept', 'session');
  document.cookie = 'kept=cookie; max-age=86400; path=/; secure';
  const stored = await new Promise((resolve) => {
    const open = indexedDB.open('kept', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('things');
    open.onerror = () => resolve(String(open.error));
    open.onsuccess = () => {
      const tx = open.result.transaction('things', 'readwrite');
      tx.objectStore('things').put('indexed', 'kept');
      tx.oncomplete = () => resolve('indexed');
      tx.onerror = () => resolve(String(tx.error));
    };
  });
  const cache = await caches.open('kept').then((c) => c.put('/kept', new Response('cached'))).then(() => 'cached', String);
  const results = { local: localStorage.getItem('kept'), cookie: document.cookie, stored, cache };
  await fetch('/report/stored', { method: 'POST', body: JSON.stringify(results) });
  await window.__QUORLANE__.core.invoke('quit_app', {});
});
