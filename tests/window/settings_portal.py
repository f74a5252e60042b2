#!/usr/bin/python3
"""A stand-in for the desktop's settings portal, for the window tests.

    settings_portal.py BUS_ADDRESS COLOR_SCHEME

Owns org.freedesktop.portal.Desktop on the bus at BUS_ADDRESS and answers
org.freedesktop.portal.Settings for org.freedesktop.appearance color-scheme
(0 no preference, 1 dark, 2 light). Prints "ready" once the name is owned.
Each line read on standard input is a new color-scheme value, announced
with SettingChanged and answered with "set N". Ends at the end of its input.
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = "org.freedesktop.portal.Settings"
NAMESPACE = "org.freedesktop.appearance"
KEY = "color-scheme"
XML = f"""
<node>
  <interface name="{INTERFACE}">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{{sa{{sv}}}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"


def main():
    address, scheme = sys.argv[1], int(sys.argv[2])
    state = {"scheme": scheme}
    loop = GLib.MainLoop()
    connection = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def value():
        return GLib.Variant("u", state["scheme"])

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "ReadAll":
            wanted = params.unpack()[0]
            found = {NAMESPACE: {KEY: value()}} if not wanted or NAMESPACE in wanted else {}
            invocation.return_value(GLib.Variant("(a{sa{sv}})", (found,)))
            return
        namespace, key = params.unpack()
        if (namespace, key) != (NAMESPACE, KEY):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
        elif method == "ReadOne":
            invocation.return_value(GLib.Variant("(v)", (value(),)))
        else:  # Read wraps the value once more
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value()),)))

    def on_get(_conn, _sender, _path, _iface, _name):
        return GLib.Variant("u", 2)

    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(PATH, node.interfaces[0], on_call, on_get, None)

    def on_line(channel, _condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        state["scheme"] = int(line)
        connection.emit_signal(None, PATH, INTERFACE, "SettingChanged",
                               GLib.Variant("(ssv)", (NAMESPACE, KEY, value())))
        connection.flush_sync(None)
        print(f"set {state['scheme']}", flush=True)
        return True

    def on_name(*_):
        print("ready", flush=True)

    def on_lost(*_):
        print("lost the portal's name", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(connection, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.NONE, on_name, on_lost)
    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)
    loop.run()


if __name__ == "__main__":
    main()
