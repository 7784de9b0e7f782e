#!/usr/bin/python3
"""Peers on a private session bus that hang or answer late.

usage: bus_peer.py MODE READY_FILE

MODE:
  silent            owns org.freedesktop.Notifications and org.freedesktop.secrets
                    and answers no method call at all
  slow-keyring:S    a small Secret Service that keeps secrets in memory and
                    answers every call at once, except the creation of an
                    item, which it answers after S seconds (as a keyring
                    whose prompt for a new keyring's password is open)

The bus is the one DBUS_SESSION_BUS_ADDRESS names. READY_FILE is written once
the names are owned.
"""
import sys
import threading

import dbus
import dbus.exceptions
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SECRETS = "org.freedesktop.secrets"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"


def swallow(_bus, message):
    if message.get_type() == 1:  # a method call: never answered
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


class Item(dbus.service.Object):
    def __init__(self, bus, path, attributes, secret, label):
        super().__init__(bus, path)
        self.attributes = dict(attributes)
        self.secret = bytes(secret)
        self.label = label

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return {
            "Locked": dbus.Boolean(False),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return (session, dbus.ByteArray(b""), dbus.ByteArray(self.secret), "text/plain")


class Service(dbus.service.Object):
    def __init__(self, bus, create_delay):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.create_delay = create_delay
        self.items = []
        self.sessions = 0
        self.collection = Collection(bus, self)
        # Clients reach the default collection through its alias path too.
        self.collection.add_to_connection(bus, ROOT + "/aliases/default")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o")}

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        # Secrets travel in the clear: the client falls back to that.
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("plain only", name="org.freedesktop.DBus.Error.NotSupported")
        self.sessions += 1
        return (dbus.String("", variant_level=1), dbus.ObjectPath(f"{ROOT}/session/s{self.sessions}"))

    def matching(self, attributes):
        return [i for i in self.items if all(i.attributes.get(k) == v for k, v in attributes.items())]

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = [dbus.ObjectPath(i._object_path) for i in self.matching(attributes)]
        return (dbus.Array(found, signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        out = {}
        for item in self.items:
            if item._object_path in items:
                out[dbus.ObjectPath(item._object_path)] = item.GetSecret(session)
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        return dbus.ObjectPath(COLLECTION)


class Collection(dbus.service.Object):
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus, service):
        super().__init__(bus, COLLECTION)
        self.service = service

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return {
            "Items": dbus.Array([dbus.ObjectPath(i._object_path) for i in self.service.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("reply", "error"))
    def CreateItem(self, properties, secret, replace, reply, error):
        def create():
            attributes = properties.get("org.freedesktop.Secret.Item.Attributes", {})
            label = properties.get("org.freedesktop.Secret.Item.Label", "")
            if replace:
                for old in self.service.matching(attributes):
                    self.service.items.remove(old)
            path = f"{COLLECTION}/i{len(self.service.items) + 1}"
            item = Item(self.service.bus, path, attributes, secret[2], label)
            self.service.items.append(item)
            reply(dbus.ObjectPath(path), dbus.ObjectPath("/"))
            return False
        GLib.timeout_add(int(self.service.create_delay * 1000), create)


def main():
    mode, ready = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    if mode == "silent":
        bus.add_message_filter(swallow)
        for name in ("org.freedesktop.Notifications", SECRETS):
            bus.request_name(name)
    elif mode.startswith("slow-keyring:"):
        keep.append(dbus.service.BusName(SECRETS, bus))
        keep.append(Service(bus, float(mode.split(":", 1)[1])))
    else:
        sys.exit(f"unknown mode {mode}")
    with open(ready, "w") as out:
        out.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
