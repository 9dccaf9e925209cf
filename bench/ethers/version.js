// The ethers side of the version benchmark: load the library and print a version line.
const { version } = require("ethers");
console.log(`ethers ${version}`);
