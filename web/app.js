"use strict";
// Placeholder page script: shows the tunnel's state once a second.
const token = new URLSearchParams(location.search).get("t") || "";
async function poll() {
  try {
    const r = await fetch("/api/state", { headers: { "X-Token": token } });
    const s = await r.json();
    document.getElementById("state").textContent = s.status ? s.status.state : s.error;
  } catch (e) {
    document.getElementById("state").textContent = String(e);
  }
}
poll();
setInterval(poll, 1000);
