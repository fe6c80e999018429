// Stands in for the tests of a suite that has none yet.
