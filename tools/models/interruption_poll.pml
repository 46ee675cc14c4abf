/* The interruption poll of a thread record: the request (the record's
 * interrupt_state word; `event` here, which stands for "the word is not
 * 0"), the generation counter beside it, and the owner's remembered
 * generation. tools/models/stop_state.pml adds the scopes' claims and the
 * kernel event that wakes the owner's waits.
 *
 * Interrupters (thread::interrupt) post (set the word), then increment the
 * generation. The owner looks in three ways, each an atomic step per shared
 * access, in every interleaving with the interrupters:
 *   point      interruption_point with interruption enabled: read the
 *              generation (inline, in the caller's code); equal to the
 *              remembered one: done. Otherwise the library's slow path
 *              reads the generation again and polls the event; clear:
 *              remember the generation it read before the poll; set:
 *              deliver.
 *   requested  this_thread::interruption_requested: as point, but a set
 *              event is reported, not consumed.
 * The enabled flag is the owner's own byte and is read after the
 * generation; the model is of the enabled case.
 *   wait       an interruptible wait woken through the event: deliver.
 *   deliver    read the generation, take the request, remember what was read.
 *
 * Checked:
 *   - no request is delivered that was not made, and a delivery consumes at
 *     least one request (nothing is delivered twice);
 *   - when every interrupter has finished, a set event is never hidden
 *     behind an equal generation: the owner's next point delivers it, so no
 *     request is lost;
 *   - and after that final point no request is pending.
 *
 * Built with -DINCREMENT_FIRST the interrupters increment before they set;
 * the checker must then find a lost request (tools/run-tests expects it to).
 */

#define INTERRUPTERS 2
#define REQUESTS 2          /* per interrupter */
#define LOOKS 6             /* owner looks before the final point */

bit event = 0;              /* the request: the word not 0 */
byte generation = 0;        /* interrupt_generation */
byte seen = 0;              /* seen_generation, the owner's alone */
byte made = 0;              /* requests whose set has happened */
byte consumed_upto = 0;     /* requests made before the last reset */
byte deliveries = 0;
byte finished = 0;          /* interrupters that have made all requests */

inline deliver() {
    byte g2;
    g2 = generation;
    atomic { event = 0; assert(made > consumed_upto); consumed_upto = made };
    seen = g2;
    deliveries++
}

proctype interrupter() {
    byte i = 0;
    do
    :: i < REQUESTS ->
#ifdef INCREMENT_FIRST
        generation++;
        atomic { event = 1; made++ };
#else
        atomic { event = 1; made++ };
        generation++;
#endif
        i++
    :: else -> break
    od;
    finished++
}

proctype owner() {
    byte g;
    byte looks = 0;
    do
    :: looks < LOOKS ->
        looks++;
        if
        :: /* point */
            g = generation;
            if
            :: g == seen -> skip
            :: else ->
                g = generation;
                if
                :: event == 1 -> deliver()
                :: else -> seen = g
                fi
            fi
        :: /* requested */
            g = generation;
            if
            :: g == seen -> skip
            :: else ->
                g = generation;
                if
                :: event == 1 -> skip
                :: else -> seen = g
                fi
            fi
        :: /* wait woken through the event */
            event == 1 -> deliver()
        fi
    :: looks == LOOKS -> break
    od;
    finished == INTERRUPTERS;
    /* A pending request is visible to the next point. */
    assert(event == 0 || generation != seen);
    /* The final point. */
    g = generation;
    if
    :: g == seen -> skip
    :: else ->
        g = generation;
        if
        :: event == 1 -> deliver()
        :: else -> seen = g
        fi
    fi;
    assert(event == 0);
    assert(deliveries <= made);
    assert(made == 0 || deliveries > 0)
}

init {
    atomic {
        byte k = 0;
        do
        :: k < INTERRUPTERS -> run interrupter(); k++
        :: else -> break
        od;
        run owner()
    }
}
