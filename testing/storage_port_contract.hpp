#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "core/ports/storage.hpp"

// The promises every StoragePort adaptor keeps, as one value-parameterised GoogleTest suite. An
// adaptor's test instantiates it once with a factory:
//
//   QM_INSTANTIATE_STORAGE_PORT_CONTRACT(LocalFs, quillmere_testing::StoragePortContractParam{
//       "local_fs", [] { return make_local_fs_port(); }});
//
// The factory may return ports over one shared store: each test works under a key prefix of its own.
namespace quillmere_testing {

struct StoragePortContractParam {
    std::string name;  // the instantiation's label: letters, digits and '_'
    std::function<quillmere_core::ports::BoxedStoragePort()> make_port;
    // The largest object a `get` accepts: many blocks of every adaptor's reads.
    std::size_t large_object_bytes = quillmere_core::ports::kMaxObjectBytes;
};

// Shown by GoogleTest in place of the parameter's bytes.
void PrintTo(const StoragePortContractParam& param, std::ostream* out);

class StoragePortContract : public ::testing::TestWithParam<StoragePortContractParam> {
  protected:
    void SetUp() override;
    quillmere_core::ports::ObjectKey key(const std::string& suffix) const;

    quillmere_core::ports::BoxedStoragePort port_;
    std::string base_;  // "contract-{uuid}/", unique to the test
};

std::string storage_port_contract_name(const ::testing::TestParamInfo<StoragePortContractParam>& info);

// Referenced by the macro so that the suite's definitions are linked from the static library.
int storage_port_contract_link_anchor();

}  // namespace quillmere_testing

// Use at namespace scope, once per adaptor and test program.
#define QM_INSTANTIATE_STORAGE_PORT_CONTRACT(label, ...)                                                   \
    namespace qm_storage_contract_##label {                                                                \
        using ::quillmere_testing::StoragePortContract;                                                    \
        INSTANTIATE_TEST_SUITE_P(label, StoragePortContract, ::testing::Values(__VA_ARGS__),               \
                                 ::quillmere_testing::storage_port_contract_name);                         \
        [[maybe_unused]] const int link_anchor = ::quillmere_testing::storage_port_contract_link_anchor(); \
    }                                                                                                      \
    static_assert(true)
