// A page on the hosting platform's namespace: it may call too; a plain
// http link does not take the window along but opens in the browser.
window.addEventListener('load', async () => {
  const t = window.testCalls;
  const results = await t.run([['icon', 'providers_extract_icon', { kind: 'a', path: 'b' }]]);
  results.href = location.href;
  await t.report('hosting', results);
  const link = document.createElement('a');
  link.href = 'http://quorlane.test/plain?a=1&b=$(id)';
  document.body.appendChild(link);
  link.click();
  setTimeout(() => t.report('after_link', { href: location.href }), 1500);
});
