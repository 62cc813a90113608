// ksndsink: audio sink that writes interleaved linear PCM to the
// sound-driver service.
#include <gst/audio/gstaudiosink.h>
#include <string.h>

#include "gstksnd.h"

// A write gives up after this long without the stream taking a frame.
#define KSND_GIVE_UP_US (2 * G_USEC_PER_SEC)

// Plays interleaved integer PCM on one driver stream, called by the GstAudioSink base class in the
// order open, prepare, repeated write, unprepare, close. Prepare stores the requested format in
// the instance, negotiates with the driver, and puts the granted segment sizes back into the
// ring-buffer spec. While the stream is open, getcaps probes it once and caches the answer; close
// drops that cache. The lock serialises write with reset and covers the clock that lets write
// discard audio when the stream stops taking frames.
typedef struct _GstKsndSink {
    GstAudioSink sink;

    // Owned string, kept non-null by init and the property setter. It is read when the stream is
    // opened, so a change affects the next open.
    gchar *device;
    snddrv_pcm_t pcm_handle;
    // The format, rate and channel count that parse_spec takes from the negotiated caps. Hardware
    // setup must get exactly these or fail.
    gint32 pcm_format;
    guint32 sample_rate;
    guint32 channel_count;
    // Stays zero until prepare has succeeded; write treats zero as having no frames to send.
    gint32 bytes_per_frame;
    // Requested times in microseconds. The period time also sets how long write waits for the
    // stream.
    guint32 buffer_time;
    guint32 period_time;
    // Sizes in frames as granted by the driver, which may differ from what the requested times
    // would give.
    guint32 buffer_size;
    guint32 period_size;
    // Holds one reference, or null. Queries and close reach it without the lock, so it is accessed
    // with atomic operations.
    GstCaps *cached_caps;
    // Write holds this for its whole loop, waits included, so a reset blocks until the current
    // write returns.
    GMutex sink_lock;

    // Monotonic time since which the stream has taken no frame; 0 while it
    // takes them. Guarded by sink_lock.
    gint64 idle_since;
} GstKsndSink;

typedef struct _GstKsndSinkClass {
    GstAudioSinkClass parent_class;
} GstKsndSinkClass;

#define GST_KSNDSINK(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_KSNDSINK, GstKsndSink))

// GObject property ids start at 1, so the zero entry is a placeholder.
enum { PROP_0, PROP_DEVICE, PROP_DEVICE_NAME, PROP_CARD_NAME };

#define DEFAULT_DEVICE "default"

// Each structure lists formats of a single width and depth. The probe depends on this, since it
// judges a structure by its first format. The widest formats come first, and the probe keeps that
// order of preference.
static GstStaticPadTemplate ksndsink_sink_factory = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { S32LE, S32BE, U32LE, U32BE }, "
                    "layout = (string) interleaved, rate = (int) [ 1, MAX ], "
                    "channels = (int) [ 1, MAX ]; "
                    "audio/x-raw, format = (string) { S24LE, S24BE, U24LE, U24BE }, "
                    "layout = (string) interleaved, rate = (int) [ 1, MAX ], "
                    "channels = (int) [ 1, MAX ]; "
                    "audio/x-raw, format = (string) { S24_32LE, S24_32BE, U24_32LE, U24_32BE }, "
                    "layout = (string) interleaved, rate = (int) [ 1, MAX ], "
                    "channels = (int) [ 1, MAX ]; "
                    "audio/x-raw, format = (string) { S16LE, S16BE, U16LE, U16BE }, "
                    "layout = (string) interleaved, rate = (int) [ 1, MAX ], "
                    "channels = (int) [ 1, MAX ]; "
                    "audio/x-raw, format = (string) { S8, U8 }, "
                    "layout = (string) interleaved, rate = (int) [ 1, MAX ], "
                    "channels = (int) [ 1, MAX ]"));

static void gst_ksndsink_set_property(GObject *object, guint prop_id, const GValue *value,
                                      GParamSpec *pspec);
static void gst_ksndsink_get_property(GObject *object, guint prop_id, GValue *value,
                                      GParamSpec *pspec);
static void gst_ksndsink_finalise(GObject *object);
static GstCaps *gst_ksndsink_getcaps(GstBaseSink *bsink, GstCaps *filter);
static gboolean gst_ksndsink_open(GstAudioSink *asink);
static gboolean gst_ksndsink_prepare(GstAudioSink *asink, GstAudioRingBufferSpec *spec);
static gboolean gst_ksndsink_unprepare(GstAudioSink *asink);
static gboolean gst_ksndsink_close(GstAudioSink *asink);
static gint gst_ksndsink_write(GstAudioSink *asink, gpointer data, guint length);
static guint gst_ksndsink_delay(GstAudioSink *asink);
static void gst_ksndsink_reset(GstAudioSink *asink);

// The framework's property-probe interface is gone in 1.x; the sink carries
// no probe interface.
G_DEFINE_TYPE(GstKsndSink, gst_ksndsink, GST_TYPE_AUDIO_SINK)

static void gst_ksndsink_class_init(GstKsndSinkClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS(klass);
    GstAudioSinkClass *audiosink_class = GST_AUDIO_SINK_CLASS(klass);

    gst_element_class_add_static_metadata(element_class, GST_ELEMENT_METADATA_LONGNAME,
                                          "Audio sink (KSND)");
    gst_element_class_add_static_metadata(element_class, GST_ELEMENT_METADATA_KLASS, "Sink/Audio");
    gst_element_class_add_static_metadata(element_class, GST_ELEMENT_METADATA_DESCRIPTION,
                                          "Output to a sound card via KSND");
    // 1.x refuses an empty author; a blank one is the nearest.
    gst_element_class_add_static_metadata(element_class, GST_ELEMENT_METADATA_AUTHOR, " ");
    gst_element_class_add_static_pad_template(element_class, &ksndsink_sink_factory);

    gobject_class->set_property = gst_ksndsink_set_property;
    gobject_class->get_property = gst_ksndsink_get_property;
    gobject_class->finalize = gst_ksndsink_finalise;
    // Replaces the base sink's caps function so that the answer follows the opened device rather
    // than the template alone.
    basesink_class->get_caps = GST_DEBUG_FUNCPTR(gst_ksndsink_getcaps);
    audiosink_class->open = GST_DEBUG_FUNCPTR(gst_ksndsink_open);
    audiosink_class->prepare = GST_DEBUG_FUNCPTR(gst_ksndsink_prepare);
    audiosink_class->unprepare = GST_DEBUG_FUNCPTR(gst_ksndsink_unprepare);
    audiosink_class->close = GST_DEBUG_FUNCPTR(gst_ksndsink_close);
    audiosink_class->write = GST_DEBUG_FUNCPTR(gst_ksndsink_write);
    audiosink_class->delay = GST_DEBUG_FUNCPTR(gst_ksndsink_delay);
    audiosink_class->reset = GST_DEBUG_FUNCPTR(gst_ksndsink_reset);

    g_object_class_install_property(
        gobject_class, PROP_DEVICE,
        g_param_spec_string("device", "Device",
                            "KSND device, as defined in an asound configuration file",
                            DEFAULT_DEVICE,
                            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_DEVICE_NAME,
        g_param_spec_string("device-name", "Device name", "Human-readable name of the sound device",
                            "", GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_CARD_NAME,
        g_param_spec_string("card-name", "Card name", "Human-readable name of the sound card", "",
                            GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

static void gst_ksndsink_init(GstKsndSink *sink) {
    GST_DEBUG_OBJECT(sink, "initializing ksndsink");
    sink->device = g_strdup(DEFAULT_DEVICE);
    // Zero means closed; getcaps and close both test for it.
    sink->pcm_handle = 0;
    sink->cached_caps = nullptr;
    sink->idle_since = 0;
    g_mutex_init(&sink->sink_lock);
}

// Releases what init and the setter allocated, and a cached caps reference if one is left. The
// parent's finalize comes last because it tears down the instance itself.
static void gst_ksndsink_finalise(GObject *object) {
    GstKsndSink *sink = GST_KSNDSINK(object);
    g_free(sink->device);
    g_mutex_clear(&sink->sink_lock);
    gst_caps_replace(&sink->cached_caps, nullptr);
    G_OBJECT_CLASS(gst_ksndsink_parent_class)->finalize(object);
}

static void gst_ksndsink_set_property(GObject *object, guint prop_id, const GValue *value,
                                      GParamSpec *pspec) {
    GstKsndSink *sink = GST_KSNDSINK(object);
    switch (prop_id) {
    case PROP_DEVICE:
        g_free(sink->device);
        sink->device = g_value_dup_string(value);
        // A NULL from the application selects the default device, so open has a name to pass.
        if (!sink->device) sink->device = g_strdup(DEFAULT_DEVICE);
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

static void gst_ksndsink_get_property(GObject *object, guint prop_id, GValue *value,
                                      GParamSpec *pspec) {
    GstKsndSink *sink = GST_KSNDSINK(object);
    switch (prop_id) {
    case PROP_DEVICE: g_value_set_string(value, sink->device); break;
    case PROP_DEVICE_NAME:
        // The value takes ownership of the returned string, so the lookup has to return newly
        // allocated memory or null.
        g_value_take_string(value, gst_ksnd_find_device_name(GST_OBJECT(sink), sink->device,
                                                             sink->pcm_handle));
        break;
    case PROP_CARD_NAME:
        g_value_take_string(value,
                            gst_ksnd_find_card_name(GST_OBJECT(sink), sink->device, sink->pcm_handle));
        break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

// Applies a query's filter to caps. It consumes the caps reference and returns a new one, but
// leaves the filter with the caller.
static GstCaps *answer(GstCaps *caps, GstCaps *filter) {
    if (!filter) return caps;
    // With the filter as first operand, this mode keeps the filter's order of preference over the
    // device's.
    GstCaps *r = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    return r;
}

static GstCaps *gst_ksndsink_getcaps(GstBaseSink *bsink, GstCaps *filter) {
    GstKsndSink *sink = GST_KSNDSINK(bsink);
    if (sink->pcm_handle == 0) {
        GST_DEBUG_OBJECT(sink, "device not open, using template caps");
        // On null the base sink falls back to its pad template caps.
        return nullptr;
    }
    // Queries may come from several threads: the cache is set once, atomically.
    GstCaps *cached = static_cast<GstCaps *>(g_atomic_pointer_get(&sink->cached_caps));
    if (cached) {
        GST_LOG_OBJECT(sink, "Returning cached caps");
        // The cache keeps its own reference, because answer releases the one it is given.
        return answer(gst_caps_ref(cached), filter);
    }
    // The template belongs to the class and is not released here, unlike the caps taken from it
    // below.
    GstPadTemplate *templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(sink), "sink");
    g_return_val_if_fail(templ != nullptr, nullptr);
    GstCaps *templ_caps = gst_pad_template_get_caps(templ);
    GstCaps *caps = gst_ksnd_probe_supported_formats(GST_OBJECT(sink), sink->pcm_handle, templ_caps);
    gst_caps_unref(templ_caps);
    if (caps) {
        // The extra reference is for the cache. If another thread has filled it in the meantime,
        // the exchange fails and that reference is dropped, while this thread still returns its
        // own result.
        gst_caps_ref(caps);
        if (!g_atomic_pointer_compare_and_exchange(&sink->cached_caps, nullptr, caps))
            gst_caps_unref(caps);
    }
    GST_INFO_OBJECT(sink, "returning caps %p", (void *)caps);
    // A failed probe is not cached, so the next query tries again; this one falls back to the
    // template.
    return caps ? answer(caps, filter) : nullptr;
}

static gboolean gst_ksndsink_open(GstAudioSink *asink) {
    GstKsndSink *sink = GST_KSNDSINK(asink);
    gint32 err = snddrv_pcm_open(&sink->pcm_handle, sink->device, SNDDRV_PCM_STREAM_PLAYBACK, 0);
    if (err >= 0) {
        GST_LOG_OBJECT(sink, "Opened device %s", sink->device);
        return TRUE;
    }
    // A busy device is reported under its own error code, so an application can tell it from a
    // device that cannot be opened.
    if (err == SNDDRV_ERR_BUSY) {
        GST_ELEMENT_ERROR(sink, RESOURCE, BUSY,
                          ("Could not open audio device for playback. Device is being used by "
                           "another application."),
                          ("Device '%s' is busy", sink->device));
    } else {
        GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("Could not open audio device for playback."),
                          ("Playback open error on device '%s'", sink->device));
    }
    return FALSE;
}

// Translates the ring-buffer spec into instance fields; the stream itself is not touched yet.
// Compressed and floating-point formats are refused.
static gboolean ksndsink_parse_spec(GstKsndSink *sink, GstAudioRingBufferSpec *spec) {
    // Linear PCM: raw integer samples.
    if (spec->type != GST_AUDIO_RING_BUFFER_FORMAT_TYPE_RAW || !GST_AUDIO_INFO_IS_INTEGER(&spec->info))
        return FALSE;
    gint depth = GST_AUDIO_INFO_DEPTH(&spec->info), width = GST_AUDIO_INFO_WIDTH(&spec->info);
    gboolean sign = GST_AUDIO_INFO_IS_SIGNED(&spec->info);
    gboolean bigend = GST_AUDIO_INFO_IS_BIG_ENDIAN(&spec->info);
    GST_DEBUG_OBJECT(sink, "Linear format : depth=%d, width=%d, sign=%d, bigend=%d", depth, width,
                     sign, bigend);
    // The third argument is an unsigned flag, hence the inversion. S16LE passes 16, 16, 0, 0 and
    // U16BE passes 16, 16, 1, 1.
    sink->pcm_format = snddrv_pcm_build_linear_format(depth, width, sign ? 0 : 1, bigend ? 1 : 0);
    sink->sample_rate = GST_AUDIO_INFO_RATE(&spec->info);
    sink->channel_count = GST_AUDIO_INFO_CHANNELS(&spec->info);
    sink->buffer_time = guint32(spec->buffer_time);
    // The framework's latency time is the length of one segment, which corresponds to one driver
    // period.
    sink->period_time = guint32(spec->latency_time);
    return TRUE;
}

// Marks a time the driver is left to choose, so that its step is skipped.
#define NOT_REQUESTED G_MAXUINT32

// Format, channels and rate are mandatory, while buffer and period time are wishes. A refused wish
// is switched off and setup starts over, so there are at most two restarts. Returns a negative
// value on failure, after posting an element error.
static gint32 set_hwparams(GstKsndSink *sink) {
    snddrv_pcm_hw_params_t params;
    guint32 buffer_time = sink->buffer_time, period_time = sink->period_time;
    gint32 err;
    snddrv_pcm_t h = sink->pcm_handle;
retry:
    // Each attempt starts from a cleared and freshly queried parameter set, so nothing from a
    // refused attempt carries over.
    memset(&params, 0, sizeof params);
    if ((err = snddrv_pcm_get_hw_params(h, &params)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                          ("Broken configuration for playback: no configurations available"));
        return err;
    }
    if ((err = snddrv_pcm_hw_params_set_format(h, &params, sink->pcm_format)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                          ("Sample format not available for playback"));
        return err;
    }
    if ((err = snddrv_pcm_hw_params_set_channels(h, &params, sink->channel_count)) < 0) {
        if (sink->channel_count == 1)
            GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS,
                              ("Could not open device for playback in mono mode."), (NULL));
        else if (sink->channel_count == 2)
            GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS,
                              ("Could not open device for playback in stereo mode."), (NULL));
        else
            GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS,
                              ("Could not open device for playback in %d-channel mode.",
                               sink->channel_count),
                              (NULL));
        return err;
    }
    // In and out: the call replaces the requested rate with the nearest one the device can do.
    guint32 rrate = sink->sample_rate;
    if ((err = snddrv_pcm_hw_params_set_rate_near(h, &params, &rrate, nullptr)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                          ("Rate %iHz not available for playback", sink->sample_rate));
        return err;
    }
    // Nothing here resamples, so another rate would play at the wrong speed. A request for 44100
    // that gets 48000 is refused.
    if (rrate != sink->sample_rate) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                          ("Rate doesn't match (requested %iHz, get %iHz)", sink->sample_rate, rrate));
        return -EINVAL;
    }
    if (buffer_time != NOT_REQUESTED) {
        if ((err = snddrv_pcm_hw_params_set_buffer_time_near(h, &params, &buffer_time, nullptr)) < 0) {
            GST_ELEMENT_WARNING(sink, RESOURCE, SETTINGS, (NULL),
                                ("Unable to set buffer time %i for playback", buffer_time));
            // Only the local copy is switched off; the instance keeps the requested time for the
            // next prepare.
            buffer_time = NOT_REQUESTED;
            goto retry;
        }
        GST_DEBUG_OBJECT(sink, "buffer time %u", buffer_time);
    }
    if (period_time != NOT_REQUESTED) {
        if ((err = snddrv_pcm_hw_params_set_period_time_near(h, &params, &period_time, nullptr)) < 0) {
            GST_ELEMENT_WARNING(sink, RESOURCE, SETTINGS, (NULL),
                                ("Unable to set period time %i for playback", period_time));
            // The period time in the instance remains set, and write still derives its timeouts
            // from it.
            period_time = NOT_REQUESTED;
            goto retry;
        }
        GST_DEBUG_OBJECT(sink, "period time %u", period_time);
    }
    if ((err = snddrv_pcm_set_hw_params(h, &params)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set hw params for playback"));
        return err;
    }
    // Sizes are read after the parameters have been applied, so they are the ones in force.
    if ((err = snddrv_pcm_hw_params_get_buffer_size(&params, &sink->buffer_size)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to get buffer size for playback"));
        return err;
    }
    // A zero period is refused because the software setup and prepare both divide by it.
    if ((err = snddrv_pcm_hw_params_get_period_size(&params, &sink->period_size, nullptr)) < 0 ||
        sink->period_size == 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to get period size for playback"));
        // The query may have succeeded with a zero size, and the caller recognises failure by a
        // negative value.
        return err < 0 ? err : -EINVAL;
    }
    GST_DEBUG_OBJECT(sink, "buffer size %lu, period size %lu", (gulong)sink->buffer_size,
                     (gulong)sink->period_size);
    return 0;
}

// Must run after set_hwparams, since both thresholds are computed from the granted buffer and
// period sizes.
static gint32 set_swparams(GstKsndSink *sink) {
    snddrv_pcm_sw_params_t params;
    memset(&params, 0, sizeof params);
    snddrv_pcm_t h = sink->pcm_handle;
    gint32 err;
    if ((err = snddrv_pcm_get_sw_params(h, &params)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                          ("Unable to determine current swparams for playback"));
        return err;
    }
    // Rounds the buffer down to whole periods. With 1000 frames and a period of 300 the threshold
    // is 900, the amount that the ring buffer's three segments hold.
    guint32 start = sink->buffer_size / sink->period_size * sink->period_size;
    if ((err = snddrv_pcm_sw_params_set_start_threshold(h, &params, start)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                          ("Unable to set start threshold mode for playback"));
        return err;
    }
    // One period, the same unit as a ring-buffer segment.
    if ((err = snddrv_pcm_sw_params_set_avail_min(h, &params, sink->period_size)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set avail min for playback"));
        return err;
    }
    if ((err = snddrv_pcm_set_sw_params(h, &params)) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set sw params for playback"));
        return err;
    }
    return 0;
}

// Hands the device's channel order to the ring buffer where it differs from
// the framework's order (1.x caps carry only the set of positions).
static void set_channel_layout(GstKsndSink *sink, GstAudioRingBufferSpec *spec) {
    gint n = GST_AUDIO_INFO_CHANNELS(&spec->info);
    const GstAudioChannelPosition *pos = n == 3 ? ksnd_layout3 : ksnd_layout8;
    // Mono and stereo need no reordering, and no device order is known above eight channels.
    if (n < 3 || n > 8) return;
    guint64 want = 0, have = 0;
    // The masks compare which positions are present, not their order. Samples can only be
    // rearranged if both sides have the same set.
    gst_audio_channel_positions_to_mask(pos, n, FALSE, &want);
    gst_audio_channel_positions_to_mask(spec->info.position, n, FALSE, &have);
    GstAudioRingBuffer *rb = GST_AUDIO_BASE_SINK(sink)->ringbuffer;
    // For 5.1 the device wants the rear pair before centre and LFE, while the framework puts it
    // after them. Given the device positions, the ring buffer reorders the samples.
    if (rb && want == have) gst_audio_ring_buffer_set_channel_positions(rb, pos);
}

// The order matters: the spec fills the fields that hardware setup reads, and that in turn yields
// the sizes that software setup and the segment layout need.
static gboolean gst_ksndsink_prepare(GstAudioSink *asink, GstAudioRingBufferSpec *spec) {
    GstKsndSink *sink = GST_KSNDSINK(asink);
    if (!ksndsink_parse_spec(sink, spec)) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Error parsing spec"));
        return FALSE;
    }
    if (set_hwparams(sink) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Setting of hwparams failed"));
        return FALSE;
    }
    if (set_swparams(sink) < 0) {
        GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Setting of swparams failed"));
        return FALSE;
    }
    sink->bytes_per_frame = GST_AUDIO_INFO_BPF(&spec->info);
    // The ring buffer is allocated from these two values after prepare returns. With a period of
    // 1024 frames, a buffer of 4096 and 4 bytes per frame, this gives 4 segments of 4096 bytes.
    spec->segsize = gint(sink->period_size) * sink->bytes_per_frame;
    spec->segtotal = gint(sink->buffer_size / sink->period_size);
    set_channel_layout(sink, spec);
    // Idle time from an earlier configuration must not count against the new one.
    g_mutex_lock(&sink->sink_lock);
    sink->idle_since = 0;
    g_mutex_unlock(&sink->sink_lock);
    return TRUE;
}

// Stops playback and discards queued frames before giving up the hardware setup. The handle stays
// open, so prepare can follow with another format.
static gboolean gst_ksndsink_unprepare(GstAudioSink *asink) {
    GstKsndSink *sink = GST_KSNDSINK(asink);
    snddrv_pcm_drop(sink->pcm_handle);
    snddrv_pcm_hw_free(sink->pcm_handle);
    return TRUE;
}

static gboolean gst_ksndsink_close(GstAudioSink *asink) {
    GstKsndSink *sink = GST_KSNDSINK(asink);
    if (sink->pcm_handle != 0) {
        snddrv_pcm_close(sink->pcm_handle);
        // From here on caps queries are answered from the template again.
        sink->pcm_handle = 0;
    }
    // The cached caps describe the device just closed, and the next open may use another one. The
    // exchange ensures that the reference is released once.
    GstCaps *cached = static_cast<GstCaps *>(g_atomic_pointer_exchange(&sink->cached_caps, nullptr));
    if (cached) gst_caps_unref(cached);
    return TRUE;
}

// Turns an underrun into 0, meaning carry on, and returns any other error unchanged. A failed
// prepare also gives 0, so write keeps trying until its give-up time runs out.
static gint32 xrun_recovery(GstKsndSink *sink, gint32 err) {
    GST_DEBUG_OBJECT(sink, "xrun recovery %d", err);
    if (err == SNDDRV_ERR_UNDERRUN) {
        if (snddrv_pcm_prepare(sink->pcm_handle) < 0)
            GST_WARNING_OBJECT(sink, "Can't recovery from underrun, prepare failed");
        return 0;
    }
    return err;
}

// Sends one segment, looping over partial writes. Audio that cannot be delivered is dropped and
// reported as written, so a stuck stream does not hold up the pipeline for good.
static gint gst_ksndsink_write(GstAudioSink *asink, gpointer data, guint length) {
    GstKsndSink *sink = GST_KSNDSINK(asink);
    GST_LOG_OBJECT(sink, "received audio samples buffer of %u bytes", length);
    // Counts whole frames only: 4098 bytes at 4 bytes per frame are 1024 frames.
    gint cptr = sink->bytes_per_frame > 0 ? gint(length / guint(sink->bytes_per_frame)) : 0;
    guint8 *ptr = static_cast<guint8 *>(data);

    g_mutex_lock(&sink->sink_lock);
    while (cptr > 0) {
        // A stream that has taken nothing for the give-up time gets one try
        // per segment, paced at the segment's own length.
        gint64 start = g_get_monotonic_time();
        // The idle clock lives in the instance, so a stream that failed in earlier calls is
        // already known to be dead when this one starts.
        gboolean dead = sink->idle_since && start - sink->idle_since >= KSND_GIVE_UP_US;
        // Microseconds become milliseconds: a period of 10000 waits up to 40 ms, or 10 ms on a
        // dead stream. The product is formed in 64 bits so that a large period cannot overflow it.
        gint timeout = gint((dead ? 1 : 4) * (guint64)sink->period_time / 1000);
        gint32 err = snddrv_pcm_wait(sink->pcm_handle, timeout);
        // A wait that timed out is still followed by a write attempt. Any other wait error skips
        // it and goes through the error handling below.
        if (err == 0 || err == SNDDRV_ERR_TIMEOUT)
            err = snddrv_pcm_writei(sink->pcm_handle, ptr, guint32(cptr));
        else
            GST_DEBUG_OBJECT(sink, "wait error, %d", err);
        GST_DEBUG_OBJECT(sink, "written %d frames out of %d", err, cptr);
        // The stream may take fewer frames than offered, so pointer and count advance by what it
        // took, and the loop sends the rest.
        if (err > 0) {
            sink->idle_since = 0;
            cptr -= err;
            ptr += err * sink->bytes_per_frame;
            continue;
        }
        if (err < 0) {
            GST_DEBUG_OBJECT(sink, "Write error");
            // A would-block result only counts as a pass without progress, and so does a handled
            // underrun. Other errors abandon the segment.
            if (err != SNDDRV_ERR_AGAIN && xrun_recovery(sink, err) < 0) goto write_error;
        }
        // No frame taken in this pass.
        if (sink->idle_since == 0) {
            // Counts from the start of this pass, so the time spent waiting in it is included.
            sink->idle_since = start;
        } else if (g_get_monotonic_time() - sink->idle_since >= KSND_GIVE_UP_US) {
            // Once the stream is dead, a single fruitless pass ends here, so later segments cost
            // about one period each instead of two seconds.
            GST_DEBUG_OBJECT(sink, "no frame taken for %d ms, dropping %d frames",
                             gint((g_get_monotonic_time() - sink->idle_since) / 1000), cptr);
            goto write_error;
        }
    }
    g_mutex_unlock(&sink->sink_lock);
    // With no frames left this is the full length, including leftover bytes that do not make up a
    // frame.
    return gint(length) - cptr * sink->bytes_per_frame;

write_error:
    g_mutex_unlock(&sink->sink_lock);
    // Claims the whole segment even though its remainder was dropped, so the framework moves on
    // instead of offering the same data again.
    return gint(length);
}

// Frames still queued in the device, which the framework uses for its clock. It does not take the
// lock, so it need not wait for a write in progress.
static guint gst_ksndsink_delay(GstAudioSink *asink) {
    GstKsndSink *sink = GST_KSNDSINK(asink);
    gint32 delay = 0;
    gint32 res = snddrv_pcm_get_delay(sink->pcm_handle, &delay);
    if (res < 0) {
        GST_DEBUG_OBJECT(sink, "snddrv_pcm_get_delay returned %d", res);
        delay = 0;
    }
    // A negative count would become a huge number in the unsigned result, so it is reported as no
    // delay.
    if (delay < 0) {
        GST_WARNING_OBJECT(sink, "snddrv_pcm_get_delay returned negative delay");
        delay = 0;
    }
    return guint(delay);
}

// Discards queued audio on a flush or pause. It has to wait for the lock, so it takes effect once
// a running write has returned.
static void gst_ksndsink_reset(GstAudioSink *asink) {
    GstKsndSink *sink = GST_KSNDSINK(asink);
    g_mutex_lock(&sink->sink_lock);
    GST_DEBUG_OBJECT(sink, "drop");
    if (snddrv_pcm_drop(sink->pcm_handle) < 0) {
        GST_ERROR_OBJECT(sink, "ksnd-reset: pcm drop error");
        goto done;
    }
    GST_DEBUG_OBJECT(sink, "prepare");
    // Dropping leaves the stream stopped, so it must be prepared again before the next write can
    // be accepted.
    if (snddrv_pcm_prepare(sink->pcm_handle) < 0) {
        GST_ERROR_OBJECT(sink, "ksnd-reset: pcm prepare error");
        goto done;
    }
    // Reached only when both steps succeeded: the stream gets a full give-up period again. After a
    // failure the old idle time keeps counting.
    sink->idle_since = 0;
    GST_DEBUG_OBJECT(sink, "reset done");
done:
    g_mutex_unlock(&sink->sink_lock);
}
