// A website written with viem, as most sites are today: it finds the wallet by EIP-6963, talks to
// it through a custom EIP-1193 transport, and reports what viem made of each answer. Bundled with
// viem by the driver before the page is served.
import {
  BaseError, ContractFunctionRevertedError, createPublicClient, createWalletClient, custom, defineChain, parseAbi,
} from "viem";

// Wallets announce themselves, at load and whenever the page asks; one entry per uuid.
const found = [];
window.addEventListener("eip6963:announceProvider", (event) => {
  const at = found.findIndex((d) => d.info.uuid === event.detail.info.uuid);
  if (at >= 0) found[at] = event.detail; else found.push(event.detail);
});

const erc20 = parseAbi([
  "function transfer(address to, uint256 amount) returns (bool)",
  "function transferFrom(address from, address to, uint256 amount) returns (bool)",
  "function balanceOf(address owner) view returns (uint256)",
]);

const events = [];
let wallet = null;
let reads = null;
let chain = null;

function loadProvider(bridgePort) {
  return new Promise((resolve) => {
    const script = document.createElement("script");
    script.src = "http://127.0.0.1:" + bridgePort + "/provider.js";
    script.onload = () => resolve(true);
    script.onerror = () => resolve(false);
    document.head.appendChild(script);
  });
}

// The wallet's entry and clients over its provider, for the chain the wallet names.
async function discover() {
  window.dispatchEvent(new Event("eip6963:requestProvider"));
  const entry = found.find((d) => d.info.rdns === "com.orvane.wallet");
  if (!entry) throw new Error("no Orvane Wallet announced");
  const provider = entry.provider;
  for (const name of ["accountsChanged", "chainChanged", "connect", "disconnect"])
    provider.on(name, (data) => events.push({ name, data, at: Date.now() }));
  const id = Number(await provider.request({ method: "eth_chainId" }));
  chain = defineChain({ id, name: "Development", nativeCurrency: { name: "Orvane", symbol: "ORV", decimals: 18 },
                        rpcUrls: { default: { http: [] } } });
  wallet = createWalletClient({ chain, transport: custom(provider) });
  reads = createPublicClient({ chain, transport: custom(provider) });
  return { count: found.length, name: entry.info.name, rdns: entry.info.rdns, chainId: id };
}

// What viem made of a failure: its error's name and code, the revert reason it decoded, and the
// wallet's own code and message underneath.
function described(e) {
  const out = { name: e && e.name, shortMessage: e && e.shortMessage, message: String(e && e.message) };
  if (e instanceof BaseError) {
    const reverted = e.walk((x) => x instanceof ContractFunctionRevertedError);
    if (reverted) out.reason = reverted.reason;
    const coded = e.walk((x) => typeof x.code === "number");
    if (coded) out.code = coded.code;
    const raw = e.walk((x) => x.data !== undefined && !(x instanceof BaseError));
    if (raw) out.data = raw.data;
    out.details = e.details;
  } else if (e && typeof e.code === "number") {
    out.code = e.code;
  }
  return out;
}

async function attempt(action) {
  try { return { ok: await action() }; }
  catch (e) { return { error: described(e) }; }
}

const bigs = (v) => JSON.parse(JSON.stringify(v, (_, x) => (typeof x === "bigint" ? x.toString() : x)));

window.site = {
  loadProvider,
  discover: () => attempt(discover),
  events: () => events.slice(),
  connect: () => attempt(async () => (await wallet.requestAddresses())[0]),
  balanceOf: (a) => attempt(async () => (await reads.readContract({ address: a.token, abi: erc20,
    functionName: "balanceOf", args: [a.owner] })).toString()),
  // A write through viem's contract action; `gas` names the limit when given.
  write: (a) => attempt(async () => wallet.writeContract({ account: a.from, address: a.token, abi: erc20,
    functionName: a.fn, args: a.args.map((x) => (/^\d+$/.test(x) ? BigInt(x) : x)),
    gas: a.gas ? BigInt(a.gas) : undefined })),
  send: (a) => attempt(async () => {
    const hash = await wallet.sendTransaction({ account: a.from, to: a.to, value: BigInt(a.wei) });
    return bigs({ hash, status: (await reads.waitForTransactionReceipt({ hash, pollingInterval: 200 })).status });
  }),
  sendCalls: (a) => attempt(async () => {
    const { id } = await wallet.sendCalls({ account: a.from, experimental_fallback: true,
      calls: a.calls.map((c) => ({ to: c.to, value: BigInt(c.wei) })) });
    return { id };
  }),
  raw: (a) => attempt(() => wallet.request({ method: a.method, params: a.params })),
};
