// Replaced by the tunnel supervisor.
