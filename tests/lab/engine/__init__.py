"""The stand-in engine and the configuration checker; see README.md."""
