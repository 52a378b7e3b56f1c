/* Stands where the harness looks for its fault shim when the programs run under Wine: the
   shim interposes on the POSIX layer, which Windows programs do not use, so the tests that
   preload it load this empty library instead. */
int e2e_no_fault_shim;
