// Talks to the shell exactly as the real page does: token from the address, one socket.
(function () {
  const token = new URLSearchParams(location.search).get('token');
  const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
  const out = document.getElementById('out');
  ws.onopen = () => ws.send(JSON.stringify({ id: 1, method: 'GetState', args: [] }));
  ws.onerror = () => { out.textContent = 'Мост не ответил'; };
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.id !== 1) return;
    out.textContent = 'Состояние: ' + m.result.status.state;
    // Report after two frames, so the answer is on screen when the screenshot is taken.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      ws.send(JSON.stringify({ id: 2, method: 'Rendered', args: [out.textContent, typeof window.vbShell] }));
    }));
  };
})();
