#!/usr/bin/env node
// Compiles the tests' contracts with the pinned solc-js and writes each one's ABI and creation
// bytecode beside its source (TestToken.sol -> TestToken.json), so that tests need no compiler.
// Exits 1 and names the files when an artifact was missing or differed from what it now holds, so
// that `node build.js` both rebuilds them and checks the committed ones; with --check it only
// compares and writes nothing.
'use strict';
const fs = require('fs');
const path = require('path');
const solc = require('solc');

const here = __dirname;
const check = process.argv.includes('--check');
const sources = fs.readdirSync(here).filter((f) => f.endsWith('.sol')).sort();
const input = {
  language: 'Solidity',
  sources: Object.fromEntries(sources.map((f) => [f, { content: fs.readFileSync(path.join(here, f), 'utf8') }])),
  settings: {
    // An older EVM than any current node runs, so the code deploys anywhere; no metadata hash, so
    // the bytecode depends only on the source and the compiler.
    evmVersion: 'shanghai',
    optimizer: { enabled: true, runs: 200 },
    metadata: { bytecodeHash: 'none', appendCBOR: false },
    outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
  },
};
const output = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (output.errors || []).filter((e) => e.severity === 'error');
for (const e of output.errors || []) process.stderr.write(e.formattedMessage);
if (errors.length) process.exit(2);

let changed = [];
for (const file of sources) {
  for (const [name, contract] of Object.entries(output.contracts[file])) {
    const artifact = {
      contract: name,
      source: file,
      compiler: 'solc ' + solc.version(),
      abi: contract.abi,
      bytecode: '0x' + contract.evm.bytecode.object,
    };
    const text = JSON.stringify(artifact, null, 2) + '\n';
    const target = path.join(here, name + '.json');
    const old = fs.existsSync(target) ? fs.readFileSync(target, 'utf8') : null;
    if (old === text) continue;
    changed.push(name + '.json');
    if (!check) fs.writeFileSync(target, text);
  }
}
if (changed.length) {
  console.error((check ? 'differs from its source: ' : 'rebuilt, it had changed: ') + changed.join(', '));
  process.exit(1);
}
console.log('unchanged: the artifacts match their sources');
