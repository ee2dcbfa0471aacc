// Runs the shared call x state table every handle adds its rows to.
#include <gtest/gtest.h>

#include <cctype>

#include "support/handle_contract.h"

using vorla::test::ContractRow;

namespace vorla::test {
// Readable parameter text in failure messages.
void PrintTo(const ContractRow& row, std::ostream* os) {
    *os << row.handle << "/" << (row.format.empty() ? "" : row.format + "/") << row.state << "/" << row.call;
}
}  // namespace vorla::test

namespace {

class HandleContract : public ::testing::TestWithParam<ContractRow> {};

TEST_P(HandleContract, AnswersItsStatus) {
    const ContractRow& row = GetParam();
    EXPECT_EQ(row.run(), row.expected);
}

std::string row_name(const ::testing::TestParamInfo<ContractRow>& info) {
    const ContractRow& r = info.param;
    std::string s = r.handle + "_" + (r.format.empty() ? "" : r.format + "_") + r.state + "_" + r.call;
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

// The registry is read when the test program starts, after every file's
// static registration has run.
INSTANTIATE_TEST_SUITE_P(Rows, HandleContract,
                         ::testing::ValuesIn(vorla::test::all_contract_rows()), row_name);

}  // namespace
