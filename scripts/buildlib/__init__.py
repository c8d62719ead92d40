"""What the package scripts and their checks share, in Python."""
