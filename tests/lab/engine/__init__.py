"""The stand-in engine and the reader of the configurations that it runs; see README.md."""
