// The ethers side of the prepare benchmark: the same unsigned EIP-1559 payment that
// `orvane-wallet prepare` builds, from the same node readings (chain id, genesis block, pending
// nonce, fees), printed as JSON.
//   node prepare.js RPC_URL FROM TO AMOUNT
const { JsonRpcProvider, Transaction, getAddress, parseEther } = require("ethers");

async function main() {
  const [url, from, to, amount] = process.argv.slice(2);
  const provider = new JsonRpcProvider(url, undefined, { batchMaxCount: 1 });
  const network = await provider.getNetwork();
  const genesis = await provider.getBlock(0);
  const nonce = await provider.getTransactionCount(getAddress(from), "pending");
  const fees = await provider.getFeeData();
  const tx = Transaction.from({
    type: 2,
    chainId: network.chainId,
    nonce,
    maxPriorityFeePerGas: fees.maxPriorityFeePerGas,
    maxFeePerGas: fees.maxFeePerGas,
    gasLimit: 21000n,
    to: getAddress(to),
    value: parseEther(amount),
    data: "0x",
  });
  const out = tx.toJSON();
  out.genesis = genesis.hash;
  out.unsigned = tx.unsignedSerialized;
  console.log(JSON.stringify(out, null, 2));
  provider.destroy();
}

main().catch((e) => {
  console.error(`prepare.js: ${e.message}`);
  process.exit(1);
});
