/*
 * Exports a watcher object on the session bus, then claims the watcher's name, and from there
 * works through GLib callbacks. Method calls add to the item list and property reads are answered
 * from the same members that set_host and the constructor set. There is no locking: the callbacks
 * run when the owner iterates its main loop, so the object should be used from that one thread.
 * Nothing registers, and owned() stays false, until that loop has run.
 */
#pragma once

// A stand-in for a desktop's tray: owns org.kde.StatusNotifierWatcher on the
// session bus, says whether a host is registered, and records the items that
// register with it (a registered item is a tray icon the desktop would show).
// Driven by the thread-default main loop of whoever makes it.

#include <gio/gio.h>

#include <string>
#include <vector>

namespace mossgrove::testing {

// GLib holds this object's address as callback data, which is why it can't be copied and why the
// destructor withdraws the registrations.
class FakeTrayHost {
 public:
  explicit FakeTrayHost(bool host_registered = true) : host_(host_registered) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the object stays inert: owned() is false and items() is empty.
    if (!bus_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The third entry, the property setter, is null because the interface declares its properties
    // read-only.
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    // Exported before the name is requested, so a client that reacts to the name appearing already
    // finds the object.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so this one can go.
    g_dbus_node_info_unref(info);
    // Without flags the request doesn't take the name from an owner that is already there.
    // on_acquired reports success later, from the main loop.
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          on_acquired, nullptr, this, nullptr);
  }
  ~FakeTrayHost() {
    // An id of zero means that step never succeeded, so a partly built object is torn down
    // correctly.
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) {
      // Writes out messages still queued, such as signals from set_host, before the reference is
      // dropped. The session connection is shared within the process, so it may live on.
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool owned() const { return owned_; }
  // In order of registration, with repeats kept. The reference is to the live list, which grows as
  // the main loop runs.
  const std::vector<std::string>& items() const { return items_; }

  // A host comes or goes: the signal and the property change, as a watcher
  // sends them.
  void set_host(bool registered) {
    // Updated before the signals go out, so a client that reads the property in response gets the
    // new value.
    host_ = registered;
    g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", kInterface,
                                  registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(registered));
    // Carries the new value in the changed dictionary; the null builder stands for an empty list
    // of invalidated properties.
    g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kInterface, &changed, nullptr), nullptr);
  }

 private:
  static constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";
  // GDBus checks incoming calls against this text, so on_method can rely on a single string
  // argument. A method or property added here needs handling in the callbacks below.
  static constexpr const char* kIntrospection =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "<signal name='StatusNotifierHostUnregistered'/>"
      "</interface></node>";

  static void on_acquired(GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeTrayHost*>(data)->owned_ = true; }

  static void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeTrayHost*>(data);
    const gchar* service = nullptr;
    // The & borrows the string from params instead of copying it, so it is valid only as long as
    // params is.
    g_variant_get(params, "(&s)", &service);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      // An item names its bus (then the object is the usual path) or its path.
      const std::string name = service[0] == '/' ? std::string(sender) + service : std::string(service);
      // The sender is prefixed only to a path: "/item" from ":1.42" is stored as ":1.42/item",
      // while a bus name is stored unchanged.
      self->items_.push_back(name);
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", kInterface, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", name.c_str()), nullptr);
    }
    // Both methods get an empty reply, without which the caller would wait until its timeout.
    // Registering a host this way doesn't change host_.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError**, gpointer data) {
    auto* self = static_cast<FakeTrayHost*>(data);
    const std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, the only other declared property. Giving the
    // type up front makes an empty list valid too.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& i : self->items_) g_variant_builder_add(&items, "s", i.c_str());
    return g_variant_builder_end(&items);
  }

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  bool host_;
  std::vector<std::string> items_;
};

}  // namespace mossgrove::testing
