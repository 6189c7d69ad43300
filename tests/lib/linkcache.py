"""What a client listening on the link holds in its cache (RFC 6762 10.2),
fed with the multicast responses it hears: a record with the cache-flush bit
replaces the records of its name and type heard more than a second before
it; a goodbye (TTL 0) removes its record. TTLs are not run down: a real
client asks again before they expire and gets the same records. Records come
in as (name, type, ttl, cache-flush bit, data), names in lower case, data as
text: an A record's dotted address, an SRV record's "port target"."""

from dnsmsg import T_A, T_SRV


class LinkCache:
    def __init__(self):
        self.rrs = {}  # (name, type) -> {data: (time heard, source address)}

    def add(self, ts, src, records):
        """One response heard at ts (seconds) from src."""
        for name, rtype, ttl, flush, data in records:
            entries = self.rrs.setdefault((name, rtype), {})
            if ttl == 0:
                entries.pop(data, None)
                continue
            if flush:
                for old in [d for d, (seen, _) in entries.items() if seen < ts - 1.0]:
                    del entries[old]
            entries[data] = (ts, src)

    def srv_targets(self, name):
        """The targets of the SRV records held for an instance name."""
        return {d.split(" ", 1)[1] for d in self.rrs.get((name, T_SRV), {})}

    def addresses(self, host):
        """The IPv4 addresses held for a host name."""
        return set(self.rrs.get((host, T_A), {}))

    def resolve(self, name):
        """Every IPv4 address a client resolving the instance may reach (its
        SRV targets' addresses)."""
        out = set()
        for t in self.srv_targets(name):
            out |= self.addresses(t)
        return out
