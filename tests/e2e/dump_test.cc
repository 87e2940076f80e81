// Filled in with the tool's tests.
