// Receiving: the address to give to whoever pays, and a button that copies it.
import { el, section, notice } from "./dom.js";

export function receiveView(app) {
  const address = app.state.address || "";
  const box = el("p", { class: "address mono", id: "receive-address" }, address);
  const copy = el("button", { type: "button", class: "primary" }, "Copy the address");
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(address);
      notice("The address is copied.");
    } catch {
      // No clipboard access: select it so that the person can copy it themselves.
      const range = document.createRange();
      range.selectNodeContents(box);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      notice("Press Ctrl+C to copy the selected address.");
    }
  });
  return section("Receive",
    el("p", {}, "Give this address to whoever pays you. It is the same on every payment."),
    box,
    el("div", { class: "actions" }, copy),
    el("p", { class: "hint" }, "Only " + (app.state.network.symbol || "ORV") + " on " + app.state.network.name + " belongs here."));
}
