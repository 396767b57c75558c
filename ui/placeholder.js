// Minimal page until the real screens arrive: shows the title and proves the bridge answers.
(async () => {
  const status = document.getElementById('status');
  try {
    const permitted = await window.__ORVEL__.invoke('check_screen_permission', {});
    status.textContent = permitted ? 'Ready' : 'Screen capture not permitted';
  } catch (e) {
    status.textContent = 'Bridge error: ' + e;
  }
})();
