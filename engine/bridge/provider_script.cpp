// The provider script that web pages include from the bridge port: an EIP-1193 provider that
// posts every request to the bridge, announced through EIP-6963.
#include <string>
#include <string_view>

#include "engine/bridge/bridge.hpp"

namespace orv::engine {

namespace {

// Every occurrence of this placeholder in the script is replaced by provider_script with the port
// number; the script holds it once, in BASE, so a page posts its requests to the bridge on the
// port the wallet listens on.
constexpr std::string_view kPortPlace = "__PORT__";

// Runs once per page, returning at once when window already holds a provider carrying its own
// flag. Each request posts one JSON-RPC object and turns an error answer into an Error with code
// and data. note() keeps accounts and chainId: the first chain heard emits connect, later ones
// chainChanged. A non-empty account list starts watch(), which polls every 2 s until the accounts
// are empty. An unreachable bridge rejects with code 4900 and emits disconnect only once, because
// chainId is reset to null. window.ethereum is set only when the page has none.
constexpr std::string_view kScript = R"JS(// Orvane Wallet page provider (EIP-1193 over the local bridge; announced through EIP-6963).
(function () {
  "use strict";
  if (window.orvane && window.orvane.isOrvane === true) return;

  var BASE = "http://127.0.0.1:__PORT__";
  // While a site is connected the provider asks the bridge this often, so that it hears of a
  // change (the wallet disconnecting the site, another chain) without the site asking.
  var WATCH_MS = 2000;
  var listeners = {};
  var accounts = [];
  var chainId = null;
  var nextId = 1;
  var watching = false;
  var UNREACHABLE = "Orvane Wallet is not running on this machine";

  function emit(event, data) {
    (listeners[event] || []).slice().forEach(function (listener) {
      try { listener(data); } catch (e) { /* a page's listener is its own business */ }
    });
  }

  function post(calls) {
    return fetch(BASE + "/rpc", { method: "POST", headers: { "Content-Type": "application/json" },
                                  body: JSON.stringify(calls) })
      .catch(function () {
        if (chainId !== null) {
          chainId = null;
          emit("disconnect", { code: 4900, message: UNREACHABLE });
        }
        throw { code: 4900, message: UNREACHABLE };
      })
      .then(function (response) { return response.json(); });
  }

  function call(method, params) {
    var id = nextId;
    nextId += 1;
    return { jsonrpc: "2.0", id: id, method: method, params: params || [] };
  }

  // What an answer tells of the accounts and the chain, emitted when it changed.
  function note(method, result) {
    if (method === "eth_requestAccounts" || method === "eth_accounts") {
      result = result || [];
      var changed = result.join(",") !== accounts.join(",");
      accounts = result;
      if (changed) emit("accountsChanged", result);
      if (accounts.length > 0 && !watching) {
        watching = true;
        setTimeout(watch, WATCH_MS);
      }
    } else if (method === "eth_chainId" && result !== chainId) {
      var first = chainId === null;
      chainId = result;
      if (first) emit("connect", { chainId: result });
      else emit("chainChanged", result);
    }
    return result;
  }

  // Asks for the accounts and the chain until the site is no longer connected; a refusal (the
  // site disconnected, websites turned off) counts as no accounts.
  function watch() {
    post([call("eth_accounts"), call("eth_chainId")]).then(function (answers) {
      var a = answers[0] || {}, c = answers[1] || {};
      note("eth_accounts", a.error ? [] : a.result);
      if (!c.error && typeof c.result === "string") note("eth_chainId", c.result);
    }, function () { /* the bridge is away; keep asking */ }).then(function () {
      if (accounts.length > 0) setTimeout(watch, WATCH_MS);
      else watching = false;
    });
  }

  var provider = {
    isOrvane: true,
    isConnected: function () { return chainId !== null; },
    request: function (args) {
      return post(call(args.method, args.params)).then(function (answer) {
        if (answer.error) {
          var failure = new Error(answer.error.message);
          failure.code = answer.error.code;
          if (answer.error.data !== undefined) failure.data = answer.error.data;
          throw failure;
        }
        return note(args.method, answer.result);
      });
    },
    on: function (event, listener) {
      (listeners[event] = listeners[event] || []).push(listener);
      return provider;
    },
    removeListener: function (event, listener) {
      if (listeners[event]) listeners[event] = listeners[event].filter(function (l) { return l !== listener; });
      return provider;
    },
    enable: function () { return provider.request({ method: "eth_requestAccounts" }); }
  };

  window.orvane = provider;

  var logo = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#3b5bdb" ' +
    'd="M12 2 3 6v6c0 5 3.8 9.4 9 10 5.2-.6 9-5 9-10V6l-9-4zm0 4.2a5.8 5.8 0 1 1 0 11.6 5.8 5.8 0 0 1 0-11.6z' +
    'm0 2.6a3.2 3.2 0 1 0 0 6.4 3.2 3.2 0 0 0 0-6.4z"/></svg>';
  var info = {
    uuid: "5d0c6f3e-2b8a-4c71-9e4d-7a1f3b6c2e90",
    name: "Orvane Wallet",
    icon: "data:image/svg+xml;utf8," + encodeURIComponent(logo),
    rdns: "com.orvane.wallet"
  };
  function announce() {
    try {
      window.dispatchEvent(new CustomEvent("eip6963:announceProvider",
        { detail: Object.freeze({ info: info, provider: provider }) }));
    } catch (e) { /* nothing listens, or the page forbids events: nothing to do */ }
  }
  window.addEventListener("eip6963:requestProvider", announce);
  announce();

  if (!window.ethereum) {
    try { window.ethereum = provider; } catch (e) { /* another wallet holds it read-only */ }
  }
})();
)JS";

}  // namespace

std::string provider_script(std::uint16_t port) {
    const std::string number = std::to_string(port);
    std::string out;
    // The placeholder has 8 characters and a port at most 5 digits, so each replacement shortens
    // the text and this reservation is never outgrown.
    out.reserve(kScript.size());
    std::size_t from = 0;
    // The search resumes at `from`, just past the last placeholder, so the inserted port digits
    // are never searched again.
    for (auto at = kScript.find(kPortPlace); at != std::string_view::npos; at = kScript.find(kPortPlace, from)) {
        out.append(kScript, from, at - from);
        out += number;
        from = at + kPortPlace.size();
    }
    // The tail after the last placeholder, or the whole script when it holds none.
    out.append(kScript, from);
    return out;
}

}  // namespace orv::engine
