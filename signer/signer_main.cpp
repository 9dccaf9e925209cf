// orvane-signer: the one process that holds keys. It reads no arguments.
#include "signer/signer.hpp"

int main() {
    orv::signer::guard_secrets();
    return orv::signer::signer_main(0, 1);
}
