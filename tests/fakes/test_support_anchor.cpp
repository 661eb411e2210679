// Keeps the test-support library non-empty while it has no other sources.
namespace mossgrove::testing {
int test_support_anchor = 0;
}
