// Replaced by the firewall client.
