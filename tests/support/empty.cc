// Keeps the test support library buildable when it has no other source.
namespace vortlin::testing_support {}
