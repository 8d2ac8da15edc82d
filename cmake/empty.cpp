// A shared library target needs one source of its own; all code comes from the
// runtime and catalogue archives linked in whole.
