// Stands in for the web interface until it is built: shows a dot and asks
// the program for its status through the page bridge, so the whole path
// from page to command handler runs.
const status = document.getElementById("status");
const dot = document.getElementById("dot");
dot.addEventListener("mousedown", () => window.vantrelShell.window.startDragging().catch(() => {}));
window.vantrelShell
  .invoke("get_status", {})
  .then((reply) => { status.textContent = JSON.stringify(reply); document.body.dataset.status = "ok"; })
  .catch((error) => { status.textContent = String(error); document.body.dataset.status = "rejected"; });
