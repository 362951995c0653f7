// Keeps the host-services library non-empty while it has no services.
