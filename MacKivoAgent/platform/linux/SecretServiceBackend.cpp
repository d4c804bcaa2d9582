// Built with QT_NO_KEYWORDS: glib's headers use "signals" as a name.
#include "MacKivoAgent/platform/linux/SecretServiceBackend.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

namespace MacKivo {

namespace {

// Keeps secrets as items of the desktop's Secret Service through libsecret, turning its
// asynchronous calls into blocking ones. connect() opens a session and checks the default keyring
// before a backend exists; read, write and remove then follow one path: build the attributes, hand
// a starting lambda to the Runner, and pass the result to the matching finish function. A null
// result from the Runner means the deadline passed, and a GError becomes a KeychainError. The
// session and the Runner in Private are shared by all calls, which the Runner's mutex puts in
// sequence.
const SecretSchema schema = {
    "nimbrel.KeychainItem",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Copies the code and text, so the GError may be freed afterwards. A missing message becomes an
// empty string, since std::string must not be built from null.
KeychainError keychainError(const GError* error)
{
    return KeychainError{error->code, error->message ? error->message : ""};
}

// A deadline of 5000 ms gives the text "The Secret Service did not answer within 5000 ms".
KeychainError timeoutError(std::chrono::milliseconds deadline)
{
    return KeychainError{G_IO_ERROR_TIMED_OUT,
                         "The Secret Service did not answer within " + std::to_string(deadline.count()) + " ms"};
}

// One asynchronous call: the result arrives in the callback.
struct Call {
    // A reference owned by this struct until run() takes it over; the destructor drops it if
    // nobody did.
    GAsyncResult* result = nullptr;
    bool done = false;
    ~Call()
    {
        if (result)
            g_object_unref(result);
    }
};

// GLib lends the result only for the length of the callback, so a reference is taken to keep it
// for the finish function. Setting `done` is what ends the waiting loop in run().
void finished(GObject*, GAsyncResult* result, gpointer data)
{
    auto* call = static_cast<Call*>(data);
    call->result = G_ASYNC_RESULT(g_object_ref(result));
    call->done = true;
}

// `data` points to a flag on the stack of run(), which therefore destroys the timer before that
// flag goes out of scope.
gboolean expire(gpointer data)
{
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Runs calls on a private main context, so that waiting for one never runs anything else of the
// process (no Qt events, no other GLib sources) and works from any thread.
class Runner {
public:
    explicit Runner(std::chrono::milliseconds deadline) : deadline_(deadline), context_(g_main_context_new()) {}
    ~Runner() { g_main_context_unref(context_); }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    std::chrono::milliseconds deadline() const { return deadline_; }

    // Starts the call with (cancellable, callback, data) and waits for it at most the deadline.
    // Returns the result, or nothing on timeout (the call is then cancelled).
    template <class Start>
    GAsyncResult* run(Start start)
    {
        // Held for the whole call, because the context is shared and only one thread at a time can
        // own and iterate it.
        std::lock_guard lock(mutex_);
        // Must come before start(): GLib delivers an asynchronous result to the context that is
        // the thread's default when the call begins. Without this the callback would go to another
        // context and the loop below would never see it.
        g_main_context_push_thread_default(context_);
        GCancellable* cancellable = g_cancellable_new();
        // Heap-held: if the service ignores even the cancellation, a late callback still finds it.
        auto* call = new Call;
        start(cancellable, &finished, call);

        bool expired = false;
        // The timer also wakes the blocking iteration below, which would otherwise sleep on when
        // no answer comes.
        GSource* timer = g_timeout_source_new(guint(deadline_.count()));
        g_source_set_callback(timer, &expire, &expired, nullptr);
        g_source_attach(timer, context_);
        while (!call->done && !expired)
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);

        GAsyncResult* result = nullptr;
        // Tested before the timeout: if the answer and the timer arrive in the same iteration, the
        // answer wins.
        if (call->done) {
            result = call->result;
            // Hands the reference to the caller; left in place, the destructor run by the next
            // line would release it.
            call->result = nullptr;
            delete call;
        } else {
            // Cancelling ends D-Bus calls and dismisses prompts; give that a moment to come back.
            g_cancellable_cancel(cancellable);
            // A call that finishes during this second still counts as timed out: its result is
            // released with `call`, and null is returned.
            bool graceOver = false;
            GSource* grace = g_timeout_source_new(1000);
            g_source_set_callback(grace, &expire, &graceOver, nullptr);
            g_source_attach(grace, context_);
            while (!call->done && !graceOver)
                g_main_context_iteration(context_, TRUE);
            g_source_destroy(grace);
            g_source_unref(grace);
            if (call->done)
                delete call; // otherwise left for the callback that never came
        }
        g_object_unref(cancellable);
        // Undoes the push above, on the same thread, so the caller's own default context is back
        // in force.
        g_main_context_pop_thread_default(context_);
        return result;
    }

private:
    std::mutex mutex_;
    std::chrono::milliseconds deadline_;
    GMainContext* context_;
};

// The caller owns the returned table and must unref it. The terminating null ends the name and
// value pairs.
GHashTable* attributes(const std::string& service, const std::string& account)
{
    return secret_attributes_build(&schema, "service", service.c_str(), "account", account.c_str(), nullptr);
}

} // namespace

struct SecretServiceBackend::Private {
    explicit Private(std::chrono::milliseconds deadline) : runner(deadline) {}
    // The service is released in the destructor's body, thus before the members go, while the
    // Runner's context still exists.
    ~Private()
    {
        if (service)
            g_object_unref(service);
    }

    Runner runner;
    SecretService* service = nullptr;
    std::string keyringLabel;
};

SecretServiceBackend::SecretServiceBackend(std::unique_ptr<Private> d) : d(std::move(d)) {}

// Defined here, where Private is complete, as unique_ptr needs the full type to delete it.
SecretServiceBackend::~SecretServiceBackend() = default;

std::expected<std::shared_ptr<SecretServiceBackend>, KeychainError>
SecretServiceBackend::connect(std::chrono::milliseconds deadline)
{
    auto d = std::make_unique<Private>(deadline);

    // A session of its own (negotiated encryption for the secrets on the bus).
    GAsyncResult* opened = d->runner.run([](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, done, data);
    });
    if (!opened)
        return std::unexpected(timeoutError(deadline));
    GError* error = nullptr;
    d->service = secret_service_open_finish(opened, &error);
    g_object_unref(opened);
    if (!d->service) {
        // Frees the error on leaving the scope, after the returned KeychainError has copied from
        // it.
        ErrorPtr owned(error);
        return std::unexpected(keychainError(error));
    }

    // Items go to the default keyring; one that is missing or locked would need a prompt.
    SecretService* service = d->service;
    GAsyncResult* found = d->runner.run([service](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, done, data);
    });
    if (!found)
        return std::unexpected(timeoutError(deadline));
    // `error` can be reused without a reset: it is still null, since the open above succeeded.
    SecretCollection* collection = secret_collection_for_alias_finish(found, &error);
    g_object_unref(found);
    // Null without an error means that no collection carries the default alias, so that case gets
    // an error of its own.
    if (!collection) {
        if (error) {
            ErrorPtr owned(error);
            return std::unexpected(keychainError(error));
        }
        return std::unexpected(KeychainError{SECRET_ERROR_NO_SUCH_OBJECT, "The Secret Service has no default keyring"});
    }
    const bool locked = secret_collection_get_locked(collection);
    gchar* label = secret_collection_get_label(collection);
    // Copied now, so that description() can name the keyring later without asking the service.
    d->keyringLabel = label ? label : "";
    g_free(label);
    g_object_unref(collection);
    if (locked)
        return std::unexpected(KeychainError{SECRET_ERROR_IS_LOCKED, "The default keyring is locked"});

    return std::make_shared<SecretServiceBackend>(std::move(d));
}

std::expected<std::optional<QByteArray>, KeychainError> SecretServiceBackend::read(const std::string& service,
                                                                                   const std::string& account)
{
    GHashTable* query = attributes(service, account);
    SecretService* secrets = d->service;
    GAsyncResult* result = d->runner.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_lookup(secrets, &schema, query, cancellable, done, data);
    });
    g_hash_table_unref(query);
    if (!result)
        return std::unexpected(timeoutError(d->runner.deadline()));
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_finish(secrets, result, &error);
    g_object_unref(result);
    if (error) {
        ErrorPtr owned(error);
        if (value)
            secret_value_unref(value);
        return std::unexpected(keychainError(error));
    }
    // No such item is a success holding an empty optional, which callers can tell apart from a
    // failure.
    if (!value)
        return std::optional<QByteArray>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies the bytes before the value is released; the explicit length keeps zero bytes inside a
    // secret intact.
    QByteArray data(bytes, qsizetype(length));
    secret_value_unref(value);
    return std::optional<QByteArray>(std::move(data));
}

std::expected<void, KeychainError> SecretServiceBackend::write(const std::string& service, const std::string& account,
                                                               const QByteArray& data)
{
    GHashTable* query = attributes(service, account);
    SecretValue* value = secret_value_new(data.constData(), gssize(data.size()), "application/octet-stream");
    // The title keyring programs show: service "mail" and account "anna" give "mail (anna)".
    // Lookups go by the attributes, not by this text.
    const std::string label = service + " (" + account + ")";
    SecretService* secrets = d->service;
    // Storing replaces the item with the same attributes, so an account never has two items.
    GAsyncResult* result = d->runner.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer callData) {
        secret_service_store(secrets, &schema, query, SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable,
                             done, callData);
    });
    secret_value_unref(value);
    g_hash_table_unref(query);
    if (!result)
        return std::unexpected(timeoutError(d->runner.deadline()));
    GError* error = nullptr;
    const bool stored = secret_service_store_finish(secrets, result, &error);
    g_object_unref(result);
    if (!stored) {
        if (error) {
            ErrorPtr owned(error);
            return std::unexpected(keychainError(error));
        }
        // A refusal that came without a GError is still reported as a failure, with code 0 and no
        // text.
        return std::unexpected(KeychainError{0, {}});
    }
    return {};
}

std::expected<void, KeychainError> SecretServiceBackend::remove(const std::string& service, const std::string& account)
{
    GHashTable* query = attributes(service, account);
    SecretService* secrets = d->service;
    GAsyncResult* result = d->runner.run([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_clear(secrets, &schema, query, cancellable, done, data);
    });
    g_hash_table_unref(query);
    if (!result)
        return std::unexpected(timeoutError(d->runner.deadline()));
    GError* error = nullptr;
    // False without an error: there was nothing to remove, which is fine.
    secret_service_clear_finish(secrets, result, &error);
    g_object_unref(result);
    // Only the error decides here, so removing an absent item succeeds and remove() can be
    // repeated.
    if (error) {
        ErrorPtr owned(error);
        return std::unexpected(keychainError(error));
    }
    return {};
}

std::string SecretServiceBackend::description() const
{
    // A keyring labelled Login gives: Secret Service (keyring "Login"). An empty label falls back
    // to the general wording.
    return d->keyringLabel.empty() ? "Secret Service (default keyring)"
                                   : "Secret Service (keyring \"" + d->keyringLabel + "\")";
}

} // namespace MacKivo
