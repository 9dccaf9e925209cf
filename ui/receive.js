// Receiving: the address to give to whoever pays, in full and grouped for reading, a button that
// copies it, and its QR code for a phone to scan.
import { el, section, fullAddress } from "./dom.js";

// The encoder is the pinned qrcode-generator package, served with the page from its own folder.
const encoder = "./node_modules/qrcode-generator/dist/qrcode.mjs";

// Dark modules on white with the standard quiet zone of four modules, whatever the page's theme:
// scanners read dark on light.
async function drawQr(canvas, note, address) {
  try {
    const { qrcode } = await import(encoder);
    const qr = qrcode(0, "M");
    qr.addData(address);
    qr.make();
    const count = qr.getModuleCount();
    const cell = 6;
    const quiet = 4;
    const size = (count + 2 * quiet) * cell;
    canvas.width = size;
    canvas.height = size;
    const g = canvas.getContext("2d");
    g.fillStyle = "#ffffff";
    g.fillRect(0, 0, size, size);
    g.fillStyle = "#000000";
    for (let r = 0; r < count; r++) {
      for (let c = 0; c < count; c++) {
        if (qr.isDark(r, c)) g.fillRect((c + quiet) * cell, (r + quiet) * cell, cell, cell);
      }
    }
    canvas.hidden = false;
  } catch {
    note.textContent = "The QR code cannot be drawn here: give the address as text.";
  }
}

export function receiveView(app) {
  const address = app.state.address || "";
  const canvas = el("canvas", { class: "qr", id: "receive-qr", role: "img", hidden: true,
    "aria-label": "QR code of the address " + address });
  const note = el("p", { class: "hint" });
  if (address) drawQr(canvas, note, address);
  return section("Receive",
    el("p", {}, "Give this address to whoever pays you. It is the same on every payment."),
    el("div", { class: "address", id: "receive-address" }, fullAddress(address)),
    canvas, note,
    el("p", { class: "hint" }, "Only " + (app.state.network.symbol || "ORV") + " on " + app.state.network.name + " belongs here."));
}
