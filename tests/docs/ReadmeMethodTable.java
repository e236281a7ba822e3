// ReadmeMethodTable README SOURCE [--mutations]
//
// Compares the method table of the README (the rows after "### Methods") with the public
// static native methods of the compiled NativeCompressor: names, parameter types and return
// types from the class, parameter names from its source (the class is compiled without them).
// With --mutations it checks the comparison itself: each doctored copy of the README must fail.
// Run with the compiled classes on the class path, through the source launcher.

import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.MethodTree;
import com.sun.source.tree.Tree;
import com.sun.source.tree.VariableTree;
import com.sun.source.util.JavacTask;
import java.io.File;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.tools.JavaCompiler;
import javax.tools.StandardJavaFileManager;
import javax.tools.ToolProvider;

public final class ReadmeMethodTable {
    private static final String CLASS_NAME = "com.tolmek.marlowquint.NativeCompressor";
    private static final Pattern ROW = Pattern.compile("^\\|\\s*`([^`]*)`\\s*\\|");
    private static final Pattern SIGNATURE =
            Pattern.compile("^(\\S+) (\\w+)\\((.*)\\)$");

    // Each doctored README must be rejected: {what, text in the table, replacement}.
    private static final String[][] MUTATIONS = {
        {"method renamed", "int compressImageFd(", "int compressImage("},
        {"parameter type changed", "int quality,", "long quality,"},
        {"return type changed", "`int checkPdfPasswordStatus(", "`boolean checkPdfPasswordStatus("},
        {"parameter renamed", "int maxLongSide,", "int maxSide,"},
        {"parameter dropped", "int rotationDegrees, int crf,", "int crf,"},
        {"parameter added", "cancelCurrentJob()", "cancelCurrentJob(int fd)"},
        {"row dropped", "| `void cancelCurrentJob()` |", null},
        {"row duplicated", "| `void cancelCurrentJob()` |", "| `void cancelCurrentJob()` | |\n| `void cancelCurrentJob()` |"},
    };

    private ReadmeMethodTable() {}

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: ReadmeMethodTable README SOURCE [--mutations]");
            System.exit(2);
        }
        String readme = Files.readString(Path.of(args[0]), StandardCharsets.UTF_8);
        List<String> declared = classSignatures(new File(args[1]));
        if (declared.isEmpty()) fail("no native methods found in " + CLASS_NAME);

        if (args.length > 2 && args[2].equals("--mutations")) {
            int missed = 0;
            for (String[] m : MUTATIONS) {
                int at = readme.indexOf(m[1], readme.indexOf("### Methods"));
                if (at < 0) fail("mutation \"" + m[0] + "\": text not in the table: " + m[1]);
                String doctored = m[2] == null
                        ? readme.substring(0, at) + readme.substring(readme.indexOf('\n', at) + 1)
                        : readme.substring(0, at) + m[2] + readme.substring(at + m[1].length());
                if (compare(doctored, declared).isEmpty()) {
                    System.err.println("not caught: " + m[0]);
                    missed++;
                }
            }
            if (missed > 0) System.exit(1);
            System.out.println("every doctored table was rejected");
            return;
        }

        List<String> problems = compare(readme, declared);
        if (!problems.isEmpty()) {
            for (String p : problems) System.err.println(p);
            System.exit(1);
        }
        System.out.println("README method table matches " + CLASS_NAME);
    }

    private static void fail(String message) {
        System.err.println(message);
        System.exit(1);
    }

    // What differs between the README's rows and the class, one line per difference.
    static List<String> compare(String readme, List<String> declared) {
        List<String> problems = new ArrayList<>();
        List<String> rows = tableSignatures(readme, problems);
        TreeSet<String> seen = new TreeSet<>();
        for (String row : rows) {
            if (!seen.add(row)) problems.add("README lists twice: " + row);
            if (!declared.contains(row)) problems.add("README has, the class does not: " + row);
        }
        for (String d : declared) {
            if (!rows.contains(d)) problems.add("the class has, README does not: " + d);
        }
        return problems;
    }

    // The code spans of the first column of the table after "### Methods", normalised.
    static List<String> tableSignatures(String readme, List<String> problems) {
        List<String> out = new ArrayList<>();
        String[] lines = readme.split("\n", -1);
        int i = 0;
        while (i < lines.length && !lines[i].trim().equals("### Methods")) i++;
        if (i == lines.length) {
            problems.add("README has no \"### Methods\" heading");
            return out;
        }
        for (i++; i < lines.length && !lines[i].startsWith("|"); i++) {}
        for (; i < lines.length && lines[i].startsWith("|"); i++) {
            Matcher row = ROW.matcher(lines[i]);
            if (!row.find()) continue;  // the header and its rule
            String normal = normalise(row.group(1));
            if (normal == null) {
                problems.add("README row is not a Java signature: " + row.group(1));
            } else {
                out.add(normal);
            }
        }
        if (out.isEmpty()) problems.add("README method table has no rows");
        return out;
    }

    // "ret name(Type a, Type b)" with single spaces, or null when it is no signature.
    static String normalise(String text) {
        Matcher m = SIGNATURE.matcher(text.trim().replaceAll("\\s+", " "));
        if (!m.matches()) return null;
        List<String> params = new ArrayList<>();
        String list = m.group(3).trim();
        if (!list.isEmpty()) {
            for (String p : list.split(",")) {
                String[] parts = p.trim().split(" ");
                if (parts.length != 2) return null;
                params.add(parts[0] + " " + parts[1]);
            }
        }
        return m.group(1) + " " + m.group(2) + "(" + String.join(", ", params) + ")";
    }

    // The public static native methods of the compiled class, as "ret name(Type a, ...)".
    static List<String> classSignatures(File source) throws Exception {
        Class<?> cls = Class.forName(CLASS_NAME, false, ReadmeMethodTable.class.getClassLoader());
        List<MethodTree> trees = sourceMethods(source);
        List<String> out = new ArrayList<>();
        for (Method m : cls.getDeclaredMethods()) {
            int mod = m.getModifiers();
            if (!Modifier.isPublic(mod) || !Modifier.isStatic(mod) || !Modifier.isNative(mod)) {
                continue;
            }
            List<String> types = new ArrayList<>();
            for (Class<?> t : m.getParameterTypes()) types.add(t.getSimpleName());
            List<String> names = parameterNames(trees, m.getName(), types);
            if (names == null) fail("no declaration in " + source + " for " + m);
            List<String> params = new ArrayList<>();
            for (int k = 0; k < types.size(); k++) params.add(types.get(k) + " " + names.get(k));
            out.add(m.getReturnType().getSimpleName() + " " + m.getName() + "("
                    + String.join(", ", params) + ")");
        }
        return out;
    }

    // The parameter names of the declaration with that name and those parameter types.
    static List<String> parameterNames(List<MethodTree> trees, String name, List<String> types) {
        for (MethodTree t : trees) {
            if (!t.getName().contentEquals(name) || t.getParameters().size() != types.size()) {
                continue;
            }
            List<String> names = new ArrayList<>();
            boolean same = true;
            for (int k = 0; k < types.size(); k++) {
                VariableTree v = t.getParameters().get(k);
                same &= v.getType().toString().equals(types.get(k));
                names.add(v.getName().toString());
            }
            if (same) return names;
        }
        return null;
    }

    static List<MethodTree> sourceMethods(File source) throws Exception {
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        List<MethodTree> out = new ArrayList<>();
        try (StandardJavaFileManager files = javac.getStandardFileManager(null, null, null)) {
            JavacTask task = (JavacTask) javac.getTask(null, files, null, null, null,
                    files.getJavaFileObjects(source));
            for (CompilationUnitTree unit : task.parse()) {
                for (Tree type : unit.getTypeDecls()) {
                    if (!(type instanceof ClassTree)) continue;
                    for (Tree member : ((ClassTree) type).getMembers()) {
                        if (member instanceof MethodTree) out.add((MethodTree) member);
                    }
                }
            }
        }
        return out;
    }
}
