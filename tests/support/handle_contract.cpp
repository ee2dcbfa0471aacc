/*
 * Keeps the row sources that test files register during static initialisation and joins their rows
 * into one table when asked.
 */
#include "support/handle_contract.h"

namespace vorla::test {

namespace {
// A function-local static exists on first call, whatever order the translation units that register
// are initialised in.
std::vector<ContractRowSource>& sources() {
    static std::vector<ContractRowSource> s;
    return s;
}
}  // namespace

bool register_contract_rows(ContractRowSource source) {
    sources().push_back(source);
    return true;
}

std::vector<ContractRow> all_contract_rows() {
    std::vector<ContractRow> rows;
    for (ContractRowSource s : sources()) {
        auto part = s();
        rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
}

}  // namespace vorla::test
