"""avahi-daemon as a black-box peer: its private configuration and one static
service file, shared by the interop test and the benchmark."""


def config(host, dbus):
    """avahi-daemon.conf for one test host: interface eth0 only, no wide area,
    no workstation or HINFO records, no reflector; D-Bus as asked."""
    return f"""[server]
host-name={host}
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=eth0
enable-dbus={"yes" if dbus else "no"}
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
"""


def service(name, stype, port, txt=None):
    """A static service file with one service and at most one TXT string."""
    record = f"    <txt-record>{txt}</txt-record>\n" if txt is not None else ""
    return f"""<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>{name}</name>
  <service>
    <type>{stype}</type>
    <port>{port}</port>
{record}  </service>
</service-group>
"""
