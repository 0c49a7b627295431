"""The commands, one module each; each takes the parsed arguments and
returns the exit status."""
