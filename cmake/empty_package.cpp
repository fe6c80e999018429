// Stands in for the sources of a package or suite that has none yet.
