"""The simulated container: the container daemon on the system bus, the
container's Android side, and `control.ContainerControl` to script both."""
