// Reads blocks FROM to TO with their transactions, and the receipt of every transaction that
// touches ADDRESS, the way a plain ethers v6 program does; prints one JSON line with the rate.
//
//   node scan.mjs URL CHAIN_ID FROM TO ADDRESS [sequential|batched]
//
// sequential: one block at a time, each request sent at once (no batching), like the engine.
// batched: 40 blocks asked together, then their receipts together, in ethers' default batches.
import { JsonRpcProvider, Network } from "ethers";

const [url, chainIdText, fromText, toText, addressText, mode = "sequential"] = process.argv.slice(2);
const from = Number(fromText);
const to = Number(toText);
const address = addressText.toLowerCase();
const network = Network.from(Number(chainIdText));
const options = mode === "batched" ? { staticNetwork: network } : { staticNetwork: network, batchMaxCount: 1 };
const provider = new JsonRpcProvider(url, network, options);

const touches = (tx) => (tx.from ?? "").toLowerCase() === address || (tx.to ?? "").toLowerCase() === address;

let rows = 0;
let receipts = 0;

async function readSequential() {
    for (let n = from; n <= to; n++) {
        const block = await provider.getBlock(n, true);
        for (const tx of block.prefetchedTransactions) {
            if (!touches(tx)) continue;
            const receipt = await provider.getTransactionReceipt(tx.hash);
            receipts++;
            if (receipt) rows++;
        }
    }
}

async function readBatched() {
    for (let start = from; start <= to; start += 40) {
        const numbers = [];
        for (let n = start; n <= Math.min(to, start + 39); n++) numbers.push(n);
        const blocks = await Promise.all(numbers.map((n) => provider.getBlock(n, true)));
        const hashes = blocks.flatMap((b) => b.prefetchedTransactions.filter(touches).map((tx) => tx.hash));
        const found = await Promise.all(hashes.map((h) => provider.getTransactionReceipt(h)));
        receipts += hashes.length;
        rows += found.filter((r) => r !== null).length;
    }
}

const started = process.hrtime.bigint();
await (mode === "batched" ? readBatched() : readSequential());
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const blocks = to - from + 1;
console.log(JSON.stringify({ mode, blocks, receipts, rows, seconds, blocks_per_second: blocks / seconds }));
provider.destroy();
