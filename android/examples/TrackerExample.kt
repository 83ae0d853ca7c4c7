// A frame loop in Kotlin: three people walk across the picture, the detector misses one of
// them now and then, and every frame's tracks are printed with their uids.
//
// Build and run it in a folder that holds this file and vqsort.jar (from build/android/ of a
// CMake build), with DIR the folder of libvqsort_jni.so (that same build/android/). use { }
// lives in the standard library's JDK 7 part, which kotlinc and kotlin do not add themselves:
//
//   STDLIB7=/usr/share/java/kotlin-stdlib-jdk7.jar
//   kotlinc -cp vqsort.jar:$STDLIB7 TrackerExample.kt -d out
//   kotlin -Djava.library.path=DIR -cp vqsort.jar:$STDLIB7:out TrackerExampleKt
import org.vqsort.VqSortTracker

const val PEOPLE = 3

fun main() {
    val options = VqSortTracker.Options().apply {
        minConfidence = 0.3f // drop weak detections before tracking
    }
    // Allocate the frame's arrays once; the tracker copies them in each frame.
    val ltrb = FloatArray(4 * PEOPLE)
    val confidence = FloatArray(PEOPLE)
    val classId = IntArray(PEOPLE)
    val boxes = FloatArray(4 * VqSortTracker.MAX_TRACKS)

    // use { } closes the tracker (and frees its native memory) however the block ends.
    VqSortTracker(options).use { tracker ->
        for (frame in 0 until 12) {
            var count = 0
            for (person in 0 until PEOPLE) {
                if (person == 1 && frame % 5 == 4) continue // missed by the detector
                val x = 40f + 150f * person + 6f * frame
                val y = 80f + 10f * person
                ltrb[4 * count] = x
                ltrb[4 * count + 1] = y
                ltrb[4 * count + 2] = x + 50f
                ltrb[4 * count + 3] = y + 120f
                confidence[count] = 0.9f
                classId[count] = 0
                count++
            }
            val tracks = tracker.update(ltrb, confidence, classId, count)
            tracker.copyBoxes(boxes)
            val line = StringBuilder("frame $frame: $tracks tracks")
            for (i in 0 until tracks) {
                val state = if (tracker.state(i) == VqSortTracker.CONFIRMED) "confirmed" else "tentative"
                line.append(" | uid ${tracker.uid(i)} $state at (${boxes[4 * i]}, ${boxes[4 * i + 1]})")
            }
            println(line)
        }
        println("next uid ${tracker.nextUid()}")
    }
}
