"""Desktop services the programs talk to: the session manager, UPower and the
desktop's GSettings schemas, plus the test-side control (desktop.control)."""
